// The main window with a record of its file-progress reports: after each one is handled,
// the text it left in the operation-result field.
#pragma once

#include <string>
#include <vector>

#include "app/config_dlg.h"
#include "platform/ui/ui.h"

namespace talv_test {

class ProgressRecordingDlg : public ConfigDlg {
  public:
    std::vector<std::string> progress;  // window thread only

  protected:
    std::span<const platform::ui::MessageMapEntry> GetMessageMap() const override { return map_; }

  private:
    static std::intptr_t OnProgress(platform::ui::Dialog& dialog,
                                    const platform::ui::Message& message) {
        auto& self = static_cast<ProgressRecordingDlg&>(dialog);
        std::intptr_t result = self.OnFileProgress(message.wparam, message.lparam);
        self.progress.push_back(self.GetDlgItem(IDC_RESULT).GetWindowText());
        return result;
    }

    std::vector<platform::ui::MessageMapEntry> recording_map() const {
        auto base = ConfigDlg::GetMessageMap();
        std::vector<platform::ui::MessageMapEntry> map(base.begin(), base.end());
        for (auto& entry : map) {
            if (entry.message == WM_MGMT_FILE_PROGRESS) entry.handler = &OnProgress;
        }
        return map;
    }

    std::vector<platform::ui::MessageMapEntry> map_ = recording_map();
};

}  // namespace talv_test
