// A dialog holding one report-style list view, for exercising the list writers with a
// real widget.
#pragma once

#include "platform/ui/ui.h"

namespace talv_test {

inline constexpr int kListDialogListId = 1022;
inline constexpr platform::ui::ControlTemplate kListDialogControls[] = {
    {kListDialogListId, platform::ui::ControlKind::ListView, "", 7, 7, 300, 120,
     platform::ui::kReport | platform::ui::kSingleSel | platform::ui::kShowSelAlways |
         platform::ui::kBorder | platform::ui::kTabStop},
};
inline constexpr platform::ui::DialogTemplate kListDialogTemplate{
    100, "list", 320, 140, "MS Shell Dlg", 9, kListDialogControls};

class ListDialog : public platform::ui::Dialog {
  public:
    ListDialog() : platform::ui::Dialog(kListDialogTemplate) {}
    platform::ui::ListView list;

  protected:
    void DoDataExchange() override { Bind(kListDialogListId, list); }
};

}  // namespace talv_test
