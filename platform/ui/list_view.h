// The report-mode list view: a header of columns and rows of cells, with the clicks
// and selection rules of a classic list control.
#pragma once

#include <QString>
#include <QTreeWidget>
#include <cstdint>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/ui.h"

namespace platform::ui::detail {

class ListWidget : public QTreeWidget {
  public:
    ListWidget(ControlImpl& control, QWidget* parent);

    int insert_column(int column, const QString& heading, Align align, int width);
    int column_count() const { return static_cast<int>(headings_.size()); }
    QString heading(int column) const;
    Qt::Alignment alignment(int column) const;
    void apply_ex_style(std::uint32_t ex_style);
    bool full_row_select() const { return (control_.ex_style & LVS_EX_FULLROWSELECT) != 0; }
    // Where a click at `pos` (viewport coordinates) lands: a row, or -1 for none.
    int row_at(const QPoint& pos) const;

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                 const QModelIndex& index) const override;

  private:
    void apply_headings();
    void notify_header(int code, int column);

    ControlImpl& control_;
    std::vector<QString> headings_;
    std::vector<Align> aligns_;
    bool pressed_ = false;
    bool double_clicked_ = false;
};

QWidget* create_list_view(ControlImpl& control, QWidget* parent);

}  // namespace platform::ui::detail
