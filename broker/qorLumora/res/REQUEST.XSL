<?xml version="1.0" encoding="UTF-8"?>
<!-- Turns an order request (its server entry marked "selected") into the
     shuttle request that remote servers read: the authorization, then the
     command set with the user's name and password and one command per
     command of the request. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" omit-xml-declaration="yes" indent="yes"/>

  <xsl:variable name="server" select="/request/servers/name[@selected][1]"/>

  <xsl:template match="/">
    <shuttle-request>
      <authorization>
        <name>Desktop</name>
        <key>417-902-356</key>
      </authorization>
      <command-set>
        <xsl:attribute name="user"><xsl:value-of select="$server/@user"/></xsl:attribute>
        <xsl:attribute name="password"><xsl:value-of select="$server/@password"/></xsl:attribute>
        <xsl:if test="$server/@session-id">
          <xsl:attribute name="session-id"><xsl:value-of select="$server/@session-id"/></xsl:attribute>
        </xsl:if>
        <xsl:if test="/request/command[@name='Search']">
          <xsl:attribute name="servlet-cookie">true</xsl:attribute>
        </xsl:if>
        <xsl:if test="not(/request/command[@name='Search' or @name='GetDocument'])">
          <xsl:attribute name="action">logout</xsl:attribute>
        </xsl:if>
        <xsl:apply-templates select="/request/command"/>
      </command-set>
    </shuttle-request>
  </xsl:template>

  <xsl:template name="parameters">
    <parameters>
      <parameter>
        <name>return-xml-form</name>
        <value>element-normal</value>
      </parameter>
      <xsl:for-each select="parameter">
        <parameter>
          <name><xsl:value-of select="@name"/></name>
          <value><xsl:value-of select="@value"/></value>
        </parameter>
      </xsl:for-each>
    </parameters>
  </xsl:template>

  <xsl:template match="attribute" mode="meta">
    <attribute>
      <name><xsl:value-of select="@name"/></name>
      <value><xsl:value-of select="@value"/></value>
    </attribute>
  </xsl:template>

  <xsl:template match="command[@name='Search']">
    <command name="Search">
      <xsl:call-template name="parameters"/>
    </command>
  </xsl:template>

  <xsl:template match="command[@name='AddDocument' or @name='UpdateDocument']">
    <command name="{@name}" uuid="{@uuid}">
      <documents>
        <xsl:for-each select="document">
          <document docid="{@docid}">
            <meta-data>
              <attribute>
                <name>owner</name>
                <value><xsl:value-of select="$server/@user"/></value>
              </attribute>
              <xsl:apply-templates select="meta-data/attribute" mode="meta"/>
            </meta-data>
            <parts>
              <xsl:for-each select="parts/part">
                <part>
                  <meta-data>
                    <xsl:apply-templates select="meta-data/attribute" mode="meta"/>
                  </meta-data>
                  <xsl:copy-of select="content"/>
                </part>
              </xsl:for-each>
            </parts>
          </document>
        </xsl:for-each>
      </documents>
      <xsl:call-template name="parameters"/>
    </command>
  </xsl:template>

  <xsl:template match="command[@name='DeleteDocument']">
    <command name="DeleteDocument" uuid="{@uuid}">
      <documents>
        <xsl:for-each select="document">
          <document docid="{@docid}">
            <meta-data>
              <xsl:apply-templates select="meta-data/attribute" mode="meta"/>
            </meta-data>
          </document>
        </xsl:for-each>
      </documents>
      <xsl:call-template name="parameters"/>
    </command>
  </xsl:template>

  <xsl:template match="command">
    <xsl:copy-of select="."/>
  </xsl:template>
</xsl:stylesheet>
