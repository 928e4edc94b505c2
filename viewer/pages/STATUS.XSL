<?xml version="1.0" encoding="utf-8"?>
<!-- One server element of an order response as its status text. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">
  <xsl:output method="html" encoding="utf-8"/>
  <xsl:template match="/">
    <xsl:apply-templates select="*"/>
  </xsl:template>
  <xsl:template match="*">
    <xsl:choose>
      <xsl:when test="not(node())">In Progress</xsl:when>
      <xsl:when test="user-response"><xsl:value-of select="user-response"/></xsl:when>
      <xsl:when test="com-response">Invalid Query</xsl:when>
      <xsl:when test="XML-Response">XML Parsing Error<br/><xsl:value-of select="(XML-Response//error)[1]"/><br/>line number: <xsl:value-of select="(XML-Response//line)[1]"/><br/><xsl:value-of select="(XML-Response//explanation)[1]"/></xsl:when>
      <xsl:when test="HTTP-Response">HTTP Error<br/><xsl:value-of select="(HTTP-Response//status)[1]"/><br/><xsl:value-of select="(HTTP-Response//explanation)[1]"/></xsl:when>
      <xsl:when test=".//soap:Fault">SOAP Error<br/><xsl:value-of select="(.//soap:Fault)[1]/faultcode"/><br/><xsl:value-of select="(.//soap:Fault)[1]/faultstring"/></xsl:when>
      <xsl:when test=".//authorization[@return-code != '0']">Authorization Error<br/><xsl:value-of select="(.//authorization[@return-code != '0'])[1]/@return-code"/><br/><xsl:value-of select="(.//authorization[@return-code != '0'])[1]/@return-code-description"/></xsl:when>
      <xsl:when test=".//command-set[@return-code != '0']">Command Error<br/><xsl:value-of select="(.//command-set[@return-code != '0'])[1]/@return-code"/><br/><xsl:value-of select="(.//command-set[@return-code != '0'])[1]/@return-code-description"/></xsl:when>
      <xsl:when test=".//command-set[@return-code = '0']">Complete</xsl:when>
      <xsl:when test="@status = 'complete'">Complete</xsl:when>
      <xsl:otherwise>Unknown</xsl:otherwise>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
