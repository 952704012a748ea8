// The chooser dialog on a terminal, with ncurses: the models of admin/dialog_model.h drawn and
// fed with keys. Ctrl-C, a hang-up and SIGINT, SIGTERM or SIGQUIT act as Cancel.
#pragma once

#include <memory>
#include <string>

#include "admin/chooser.h"

namespace calvex_admin {

class TerminalDialog final : public ChooserDialog {
  public:
    // Takes over the terminal on standard input and output; null, with *error set, when it
    // cannot (no terminal, unknown TERM).
    static std::unique_ptr<TerminalDialog> open(std::string* error);
    ~TerminalDialog() override;
    TerminalDialog(const TerminalDialog&) = delete;
    TerminalDialog& operator=(const TerminalDialog&) = delete;

    Result show(const std::vector<std::u16string>& recent, std::u16string* combo_text,
                std::u16string_view problem) override;

  private:
    struct Screen;
    explicit TerminalDialog(std::unique_ptr<Screen> screen);
    std::unique_ptr<Screen> screen_;
};

}  // namespace calvex_admin
