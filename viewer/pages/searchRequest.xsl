<?xml version="1.0"?>
<!-- A bare search request over the broker's roster, for the query page's
     own searches: the stream template's parameters and servers, no order. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" omit-xml-declaration="yes"/>
  <xsl:template match="/">
      <request>
        <command name="Search">
          <parameter name="range" value="0,+50"/>
          <parameter name="sort-field" value="creation-time"/>
          <parameter name="sort-order" value="descending"/>
          <parameter name="select-list" value="id, vdksummary, summary, creation-time, last-accessed-time, last-modified-time, title, owner, content-type, locked, locker, thumbnail, property-list, from, parts-files, url, num-attachments, attachment-info"/>
          <parameter name="future-docs" value="no"/>
          <parameter name="query" value=""/>
          <parameter name="query-content" value="yes"/>
          <parameter name="query-title" value="yes"/>
          <parameter name="query-filename" value="yes"/>
          <parameter name="stream" value=""/>
          <parameter name="document-types" value=""/>
          <parameter name="date-constraint" value="none"/>
          <parameter name="date1" value="none"/>
          <parameter name="date2" value="none"/>
          <parameter name="return-doc-ops" value="true"/>
          <parameter name="return-thumbnails" value="false"/>
          <parameter name="custom" value=""/>
        </command>
        <servers>
          <xsl:variable name="chosen" select="//server[(@presence = 'available' or @default = 'true') and client-xml/ShellUI/settings/buddy/@selected='true']"/>
          <xsl:choose>
            <xsl:when test="$chosen">
              <xsl:for-each select="$chosen"><name><xsl:value-of select="name"/></name></xsl:for-each>
            </xsl:when>
            <xsl:when test="//server[@default = 'true']">
              <name><xsl:value-of select="(//server[@default = 'true'])[1]/name"/></name>
            </xsl:when>
          </xsl:choose>
        </servers>
      </request>
  </xsl:template>
</xsl:stylesheet>
