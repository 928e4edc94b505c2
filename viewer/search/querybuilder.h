// Small helpers of the viewer's query side: the query text that finds a
// contact's documents, and a colour blend for the channel panes.
#pragma once

#include <cstdint>
#include <string>

// Finds documents naming the contact: the user part of the address, the
// first and last name together, the company, or the contact's own card by
// its file-as title. A double quotation mark inside a value would end its
// phrase early, so it is read as a blank.
std::string buildContactQuery(const std::string& fileAs, const std::string& firstName,
                              const std::string& lastName, const std::string& fullName,
                              const std::string& email, const std::string& companyName,
                              bool emailOnly);

// Colours are 0x00BBGGRR. The colour at fraction t from `from` to `to`; each
// channel truncated toward zero; `to` itself from t = 1 on.
uint32_t blendColor(uint32_t from, uint32_t to, double t);
