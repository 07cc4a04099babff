// Questions as message boxes with the warning icon.
#pragma once

#include "platform/ui/ui_types.h"

namespace wxui {

class QtPrompter final : public Prompter {
public:
    Answer Ask(const std::string& text, const std::string& title, Buttons buttons) override;
};

// Where nobody can answer (no display to show the box on): the question goes to standard
// error and the answer is the button that declines (No, or Cancel when there is one).
class DecliningPrompter final : public Prompter {
public:
    Answer Ask(const std::string& text, const std::string& title, Buttons buttons) override;
};

}  // namespace wxui
