<?xml version="1.0" encoding="UTF-8"?>
<!-- Wraps a shuttle request in the SOAP envelope of a "liftoff" call. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:SOAP="http://schemas.xmlsoap.org/soap/envelope/" xmlns:ns1="urn:Shuttle">
  <xsl:output method="xml" omit-xml-declaration="yes" indent="yes"/>

  <xsl:template match="/">
    <SOAP:Envelope>
      <SOAP:Body>
        <ns1:liftoff SOAP:encodingStyle="http://xml.apache.org/xml-soap/literalxml">
          <shuttle>
            <xsl:copy-of select="/shuttle-request"/>
          </shuttle>
        </ns1:liftoff>
      </SOAP:Body>
    </SOAP:Envelope>
  </xsl:template>
</xsl:stylesheet>
