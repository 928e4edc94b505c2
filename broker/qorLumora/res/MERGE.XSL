<?xml version="1.0" encoding="UTF-8"?>
<!-- Merges the servers' search results of an order response into one
     server element marked "merged": the sum of their stream sizes and every
     document, marked with its server's name and sorted by $sort-key in
     $order ("ascending" or "descending"), as text. Documents without the
     key come last; equal keys keep the response's order. Only the
     response's own server entries count: a remote server's answer is held
     whole inside its entry, and nothing in it (a nested server element, a
     planted merged element) names the server of its documents. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:msxsl="urn:schemas-microsoft-com:xslt" exclude-result-prefixes="msxsl">
  <xsl:output method="xml" omit-xml-declaration="yes"/>

  <xsl:variable name="sort-key">creation-time</xsl:variable>
  <xsl:variable name="order">descending</xsl:variable>

  <xsl:template match="/">
    <xsl:variable name="documents">
      <xsl:for-each select="/*/server[not(@merged)]">
        <xsl:apply-templates select=".//command[@name='Search']//document" mode="merge">
          <xsl:with-param name="server" select="string(@name)"/>
        </xsl:apply-templates>
      </xsl:for-each>
    </xsl:variable>
    <!-- Sizes of other servers may be anything: only counts are summed, and
         the sum is written in digits, at most the largest 32-bit count, which
         every reader of the merge can hold. -->
    <xsl:variable name="sizes" select="/*/server[not(@merged)]//command[@name='Search']//stream-size[number(.) &gt;= 0]"/>
    <xsl:variable name="sum" select="sum($sizes)"/>
    <server merged="">
      <stream-size>
        <xsl:choose>
          <xsl:when test="$sum &gt; 2147483647">2147483647</xsl:when>
          <xsl:otherwise><xsl:value-of select="format-number(floor($sum), '0')"/></xsl:otherwise>
        </xsl:choose>
      </stream-size>
      <xsl:for-each select="msxsl:node-set($documents)/document">
        <xsl:sort select="number(boolean(meta-data/attributes/attribute[name = $sort-key]))"
                  data-type="number" order="descending"/>
        <xsl:sort select="meta-data/attributes/attribute[name = $sort-key]/value"
                  data-type="text" order="{$order}"/>
        <xsl:copy-of select="."/>
      </xsl:for-each>
    </server>
  </xsl:template>

  <xsl:template match="document" mode="merge">
    <xsl:param name="server"/>
    <document>
      <xsl:copy-of select="@*"/>
      <xsl:for-each select="meta-data">
        <meta-data>
          <xsl:copy-of select="@*"/>
          <xsl:for-each select="attributes">
            <attributes>
              <xsl:copy-of select="@*"/>
              <attribute>
                <name>server</name>
                <value><xsl:value-of select="$server"/></value>
              </attribute>
              <xsl:copy-of select="node()"/>
            </attributes>
          </xsl:for-each>
        </meta-data>
      </xsl:for-each>
      <xsl:copy-of select="node()[not(self::meta-data)]"/>
    </document>
  </xsl:template>
</xsl:stylesheet>
