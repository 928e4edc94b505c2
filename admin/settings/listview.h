// Small helpers over the report list views of the settings pages.
#pragma once

#include "platform/ui/commctrl.h"

#include <string>

void addColumn(HWND list, int index, const char* title, int width, int format = LVCFMT_LEFT);
void setCellText(HWND list, int row, int column, const std::string& value);
// The cell's text whole, however long.
std::string cellText(HWND list, int row, int column);
// State image 2 (checked) or 1 (unchecked).
void setChecked(HWND list, int row, bool on);
bool isChecked(HWND list, int row);
// Inserts a row at `at` with its first cell; its index.
int insertRow(HWND list, int at, const std::string& first);
