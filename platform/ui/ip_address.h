// The IP address control: four fields of 0 to 255 separated by dots.
#pragma once

#include <QLineEdit>
#include <QWidget>
#include <array>
#include <cstdint>

namespace platform::ui::detail {

class IpAddressWidget : public QWidget {
  public:
    explicit IpAddressWidget(QWidget* parent);

    // Field 0 is the leftmost; a blank field reads 0.
    std::array<std::uint8_t, 4> address() const;
    void set_address(const std::array<std::uint8_t, 4>& bytes);
    // Dotted text, blank fields as 0.
    QString text() const;
    // Accepts up to four dot-separated numbers; missing or invalid parts become blank.
    void set_text(const QString& text);
    QLineEdit* field(int index) const { return fields_[static_cast<std::size_t>(index)]; }
    QLineEdit* first_field() const { return fields_[0]; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    int index_of(QObject* watched) const;
    void on_edited(int index);
    void clamp(int index);
    void focus_field(int index, bool at_start);

    std::array<QLineEdit*, 4> fields_{};
};

QWidget* create_ip_address(QWidget* parent);

}  // namespace platform::ui::detail
