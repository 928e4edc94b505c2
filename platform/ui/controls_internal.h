// What dialogs and the controls share inside the window layer.
#pragma once

#include "platform/ui/dialog.h"

#include <string>

typedef struct _GtkWidget GtkWidget;

namespace ui_detail {

// Registers "Button", "Edit", "Static", "ComboBox" and the dialog class
// (once).
void registerControlClasses();

// The window of a control's GTK widget (or of a widget inside it), or
// null. On the main thread.
HWND controlOfWidget(GtkWidget* widget);
// Whether the control is a push button; whether it keeps Enter for itself
// (a multi-line edit that wants returns).
bool isPushButton(HWND control);
bool wantsReturn(HWND control);

// A Win32 text with '&' mnemonics as GTK's '_' mnemonics.
std::string gtkMnemonic(const std::string& text);
// Cuts `text` to at most `bytes` bytes, never inside a character.
std::string cutUtf8(const std::string& text, size_t bytes);
// Cuts `text` to at most `chars` characters.
std::string cutChars(const std::string& text, size_t chars);

// The CSS class that styles a dialog's controls compactly in its font's
// size (the class is made on first use). On the main thread.
std::string dialogStyleClass(int points);
// A registered dialog template (RegisterDialogTemplate), or null.
const DialogTemplate* findDialogTemplate(HINSTANCE module, const char* name);

// The family the dialog fonts of the templates map to.
constexpr const char* kDialogFontFamily = "Liberation Sans, DejaVu Sans";

}  // namespace ui_detail
