// A private world for the content index's tests: XDG folders in a new
// temporary folder and a session bus of their own (so that a test may stop
// and restart the indexer without touching another test program), with the
// build tree's ciservice, built-in filters and fixture filters registered.
#pragma once

#include <string>
#include <vector>

namespace citest {

// A gtest Environment sets it all up before the first test of a program.
// The temporary folder of this process.
const std::string& root();
// A new empty folder below root().
std::string newFolder(const std::string& name);
void writeFile(const std::string& path, const std::string& bytes);
// Runs the build tree's ciservice / ciadmin with these arguments; exit code.
int runProgram(const std::string& program, const std::string& args);
std::string programPath(const std::string& program);
// A PDF file of one text line (ASCII) per page, with a title when not empty.
std::string pdfBytes(const std::vector<std::string>& pages, const std::string& title);

}  // namespace citest
