/*
 * Puts a question in a modal box, or prints it and declines where no box can be shown.
 */
#include "platform/ui/qt_prompter.h"

#include <QMessageBox>
#include <cstdio>

namespace wxui {

Answer QtPrompter::Ask(const std::string& text, const std::string& title, Buttons buttons) {
    QMessageBox box(QMessageBox::Warning, QString::fromStdString(title), QString::fromStdString(text));
    if (buttons == Buttons::YesNo)
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    else
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    // The box has no parent window to stay above, so it could otherwise open behind other windows.
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    switch (box.exec()) {
        case QMessageBox::Yes: return Answer::Yes;
        case QMessageBox::No: return Answer::No;
        // Any other result declines, and a YesNo caller does not have to handle Cancel.
        default: return buttons == Buttons::YesNo ? Answer::No : Answer::Cancel;
    }
}

Answer DecliningPrompter::Ask(const std::string& text, const std::string& title, Buttons buttons) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    return buttons == Buttons::YesNo ? Answer::No : Answer::Cancel;
}

}  // namespace wxui
