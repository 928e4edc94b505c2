// The extended combo box ("ComboBoxEx32"): a box that holds a combo box
// child of the same style and passes it the combo box messages. Items are
// inserted, read and deleted as records; the box's parent hears the
// child's notifications (WM_COMMAND) as the box's own.
//
// The child's edit is part of the child here: CBEM_GETEDITCONTROL answers
// the child itself (null for a drop-down list). An image list is kept for
// CBEM_GETIMAGELIST but not drawn.
#pragma once

#include "platform/ui/dialog.h"

constexpr char WC_COMBOBOXEXW[] = "ComboBoxEx32";

constexpr UINT CBEM_SETIMAGELIST = WM_USER + 2;
constexpr UINT CBEM_GETIMAGELIST = WM_USER + 3;
constexpr UINT CBEM_GETCOMBOCONTROL = WM_USER + 6;
constexpr UINT CBEM_GETEDITCONTROL = WM_USER + 7;
constexpr UINT CBEM_INSERTITEMW = WM_USER + 11;
constexpr UINT CBEM_SETITEMW = WM_USER + 12;
constexpr UINT CBEM_GETITEMW = WM_USER + 13;
constexpr UINT CBEM_DELETEITEM = CB_DELETESTRING;

constexpr UINT CBEIF_TEXT = 0x01;
constexpr UINT CBEIF_IMAGE = 0x02;
constexpr UINT CBEIF_SELECTEDIMAGE = 0x04;
constexpr UINT CBEIF_OVERLAY = 0x08;
constexpr UINT CBEIF_INDENT = 0x10;
constexpr UINT CBEIF_LPARAM = 0x20;

constexpr DWORD ICC_USEREX_CLASSES = 0x200;

// An item: iItem -1 inserts at the end; with CBEIF_TEXT, pszText (in) or
// a buffer of cchTextMax bytes (out, cut never inside a character).
struct COMBOBOXEXITEMW {
  UINT mask = 0;
  intptr_t iItem = 0;
  char* pszText = nullptr;
  int cchTextMax = 0;
  int iImage = 0;
  int iSelectedImage = 0;
  int iOverlay = 0;
  int iIndent = 0;
  LPARAM lParam = 0;
};
