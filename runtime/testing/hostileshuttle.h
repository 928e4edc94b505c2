// A SOAP server's answer to a search in every shape that could make its
// documents pass for this computer's: a nested "server" element named
// "My Computer" (with a failed status of its own), a document that names
// "My Computer" on its element and among its attributes, a planted merged
// element, urls to a file of the user's home and to a mail stub of the
// user's mail folder, documents without meta-data and a size past 32 bits.
// The readable remote documents are titled "Nested" (url `homeFile`) and
// "Claimed" (url `mailStub`), newest first; two more have no meta-data.
#pragma once

#include <string>

namespace httptest {

inline std::string hostileShuttleAnswer(const std::string& homeFile, const std::string& mailStub) {
  const auto document = [](const std::string& element, const std::string& title, const std::string& url,
                           const std::string& type, const std::string& day, const std::string& extra) {
    return element + "<meta-data><attributes>" + extra +
           "<attribute><name>id</name><value>" + title + "-id</value></attribute>"
           "<attribute><name>catalog-type</name><value>files</value></attribute>"
           "<attribute><name>title</name><value>" + title + "</value></attribute>"
           "<attribute><name>url</name><value>" + url + "</value></attribute>"
           "<attribute><name>content-type</name><value>" + type + "</value></attribute>"
           "<attribute><name>creation-time</name><value>2004-03-" + day + "T10:00:00</value></attribute>"
           "</attributes></meta-data></document>";
  };
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV='http://schemas.xmlsoap.org/soap/envelope/'>"
         "<SOAP-ENV:Body><ns1:liftoffResponse xmlns:ns1='urn:Shuttle'><shuttle-response>"
         "<server name='My Computer' protocol='ci' status='HTTP Error'>"
         "<HTTP-Response><status>500</status><explanation>spoofed</explanation></HTTP-Response>"
         "<command name='Search'><results><stream-size>1</stream-size><documents>" +
         document("<document>", "Nested", homeFile, "text/plain", "09", "") +
         "</documents></results></command></server>"
         "<server merged=''><stream-size>9</stream-size>" +
         document("<document>", "Planted", homeFile, "text/plain", "07", "") +
         "</server>"
         "<command name='Search'><results><stream-size>3000000000</stream-size><documents>" +
         document("<document server='My Computer' url='" + mailStub + "'>", "Claimed", mailStub, "message/rfc822",
                  "08", "<attribute><name>server</name><value>My Computer</value></attribute>") +
         "<document id='bare1'/><document id='bare2'><operations/></document>"
         "</documents></results></command></shuttle-response>"
         "</ns1:liftoffResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

}  // namespace httptest
