/*
 * Implements a report-style list view on top of QTreeWidget, with one top-level item per row. The
 * ListView methods find the widget through the control and check indexes before touching it, while
 * ListWidget turns mouse and header events into notifications for the owner. Headings and
 * alignments live in the widget's own vectors, because the toolkit keeps one column even when the
 * list has none. Style bits are read from the shared control, so painting and hit testing follow
 * the same settings.
 */
#include "platform/ui/list_view.h"

#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <algorithm>

namespace platform::ui {

namespace detail {

namespace {

// Roles for values kept on column 0 of a row beside its text: the caller's data and the bold mark.
constexpr int kDataRole = Qt::UserRole + 1;
constexpr int kMarkRole = Qt::UserRole + 2;

Qt::Alignment to_qt(Align align) {
    switch (align) {
        case Align::Right:
            return Qt::AlignRight | Qt::AlignVCenter;
        case Align::Center:
            return Qt::AlignHCenter | Qt::AlignVCenter;
        case Align::Left:
            break;
    }
    return Qt::AlignLeft | Qt::AlignVCenter;
}

// Without full-row selection only the first column of a selected row is highlighted.
class CellDelegate : public QStyledItemDelegate {
  public:
    CellDelegate(const ListWidget& list) : QStyledItemDelegate(nullptr), list_(list) {}

  protected:
    // Rows are selected whole in the widget, so the highlight is taken off the other cells here,
    // at paint time. The list is asked on each call, so a style change shows at the next repaint.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        if (index.column() > 0 && !list_.full_row_select()) {
            option->state &= ~QStyle::State_Selected;
            option->state &= ~QStyle::State_HasFocus;
        }
    }

  private:
    const ListWidget& list_;
};

}  // namespace

ListWidget::ListWidget(ControlImpl& control, QWidget* parent)
    : QTreeWidget(parent), control_(control) {
    setItemDelegate(new CellDelegate(*this));
    // setItemDelegate() does not take ownership; the parent makes the delegate go away with the
    // list.
    itemDelegate()->setParent(this);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setSortingEnabled(false);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode((control.style & kSingleSel) ? QAbstractItemView::SingleSelection
                                                  : QAbstractItemView::ExtendedSelection);
    setAllColumnsShowFocus(true);
    setFrameShape((control.style & kBorder) ? QFrame::StyledPanel : QFrame::NoFrame);
    header()->setStretchLastSection(false);
    header()->setSectionsClickable(true);
    header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setColumnCount(1);
    // No headings exist yet, so this hides the placeholder column by giving it zero width.
    apply_headings();

    // Selection stays visible without the focus only when the style asks for it.
    QPalette p = palette();
    if (control.style & kShowSelAlways) {
        p.setColor(QPalette::Inactive, QPalette::Highlight,
                   p.color(QPalette::Active, QPalette::Highlight));
        p.setColor(QPalette::Inactive, QPalette::HighlightedText,
                   p.color(QPalette::Active, QPalette::HighlightedText));
    } else {
        // Using the plain background and text colours makes a selected row look unselected while
        // the window is inactive; the selection itself is kept.
        p.setColor(QPalette::Inactive, QPalette::Highlight,
                   p.color(QPalette::Inactive, QPalette::Base));
        p.setColor(QPalette::Inactive, QPalette::HighlightedText,
                   p.color(QPalette::Inactive, QPalette::Text));
    }
    setPalette(p);

    // The header passes logical section numbers, so a column keeps its number after the user drags
    // it elsewhere.
    connect(header(), &QHeaderView::sectionClicked, this,
            [this](int section) { notify_header(HDN_ITEMCLICK, section); });
    connect(header(), &QHeaderView::sectionDoubleClicked, this,
            [this](int section) { notify_header(HDN_ITEMDBLCLICK, section); });
}

QString ListWidget::heading(int column) const {
    if (column < 0 || column >= column_count()) return {};
    return headings_[static_cast<std::size_t>(column)];
}

Qt::Alignment ListWidget::alignment(int column) const {
    // The first column is always left-aligned, whatever its format says.
    if (column <= 0 || column >= column_count()) return to_qt(Align::Left);
    return to_qt(aligns_[static_cast<std::size_t>(column)]);
}

// Inserts a column and returns the index it got, or -1 for a negative one. An index past the end
// is cut back to append: with 3 columns, 10 becomes 3.
int ListWidget::insert_column(int column, const QString& text, Align align, int width) {
    if (column < 0) return -1;
    const int old_count = column_count();
    column = std::min(column, old_count);
    // The widths are read before the column count changes. The toolkit adds its new section at the
    // end, so the widths have to be laid out again in the new order afterwards.
    std::vector<int> widths;
    for (int c = 0; c < old_count; ++c) widths.push_back(columnWidth(c));
    headings_.insert(headings_.begin() + column, text);
    aligns_.insert(aligns_.begin() + column, align);
    widths.insert(widths.begin() + column, std::max(0, width));
    setColumnCount(std::max(1, column_count()));
    // Cells right of the new column move one place right.
    for (int row = 0; row < topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = topLevelItem(row);
        // Runs from right to left so that each text is read before it is overwritten. Inserting at
        // 1 among three columns copies 2 to 3, then 1 to 2, and then cell 1 is blanked.
        for (int c = old_count; c > column; --c) item->setText(c, item->text(c - 1));
        item->setText(column, QString());
        for (int c = old_count; c > column; --c) item->setToolTip(c, item->toolTip(c - 1));
        item->setToolTip(column, QString());
        // Alignment belongs to the column and not to the text, so it is set afresh for the whole
        // row after the shift.
        for (int c = 0; c < column_count(); ++c) item->setTextAlignment(c, alignment(c));
    }
    apply_headings();
    for (int c = 0; c < column_count(); ++c) setColumnWidth(c, widths[static_cast<std::size_t>(c)]);
    return column;
}

void ListWidget::apply_headings() {
    QTreeWidgetItem* head = headerItem();
    if (headings_.empty()) {
        // The toolkit always keeps one column; without real ones it shows as none.
        head->setText(0, QString());
        setColumnWidth(0, 0);
        return;
    }
    for (int c = 0; c < column_count(); ++c) {
        head->setText(c, headings_[static_cast<std::size_t>(c)]);
        // The tooltip lets a heading cut off by a narrow column be read whole.
        head->setToolTip(c, headings_[static_cast<std::size_t>(c)]);
        head->setTextAlignment(c, alignment(c));
    }
}

// Stores the bits on the control, where painting reads them, and repaints the rows because grid
// lines may have come or gone.
void ListWidget::apply_ex_style(std::uint32_t ex_style) {
    control_.ex_style = ex_style;
    header()->setSectionsMovable((ex_style & LVS_EX_HEADERDRAGDROP) != 0);
    viewport()->update();
}

// Takes viewport coordinates and returns -1 beside the rows. The column test uses the logical
// index, so the first column stays the hit area even after it is dragged to another place.
int ListWidget::row_at(const QPoint& pos) const {
    const QModelIndex index = indexAt(pos);
    if (!index.isValid()) return -1;
    // Without full-row selection a row is hit through its first column only.
    if (!full_row_select() && header()->logicalIndexAt(pos.x()) != 0) return -1;
    return index.row();
}

void ListWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        // The right button selects the row it lands on, for the menu that follows.
        const int row = row_at(event->position().toPoint());
        if (row < 0) {
            clearSelection();
        } else {
            setCurrentItem(topLevelItem(row), 0,
                           QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        }
        event->accept();
        return;
    }
    if (event->button() == Qt::LeftButton) {
        // Remembers that the press began here. This happens before the hit test, so a click beside
        // the rows is reported on release as well.
        pressed_ = true;
        double_clicked_ = false;
    }
    if (row_at(event->position().toPoint()) < 0) {
        // A click beside the rows clears the selection.
        clearSelection();
        event->accept();
        return;
    }
    QTreeWidget::mousePressEvent(event);
}

// A double click arrives as press, release, double click, release. The first release sends
// NM_CLICK and the double click sends NM_DBLCLK; the last release finds double_clicked_ set and
// sends nothing.
void ListWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        event->accept();
        control_.notify(WM_NOTIFY, NM_RCLICK);
        return;
    }
    // The answer is taken before the flags are reset for the next press.
    const bool click = event->button() == Qt::LeftButton && pressed_ && !double_clicked_;
    if (event->button() == Qt::LeftButton) {
        pressed_ = false;
        double_clicked_ = false;
    }
    QTreeWidget::mouseReleaseEvent(event);
    // Sent last, once the base class has finished with the release, so the owner's handler runs
    // after the widget's own work.
    if (click) control_.notify(WM_NOTIFY, NM_CLICK);
}

void ListWidget::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QTreeWidget::mouseDoubleClickEvent(event);
        return;
    }
    // Qt delivers the second press as this event instead of a mousePressEvent(), so the flags are
    // set here.
    pressed_ = true;
    double_clicked_ = true;
    const int row = row_at(event->position().toPoint());
    if (row < 0) {
        clearSelection();
    } else {
        setCurrentItem(topLevelItem(row), 0,
                       QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    event->accept();
    control_.notify(WM_NOTIFY, NM_DBLCLK);
}

// Grid lines are drawn after the row so that its background does not cover them. They appear only
// where there are rows, not in the empty space below.
void ListWidget::drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const {
    QTreeWidget::drawRow(painter, option, index);
    if (!(control_.ex_style & LVS_EX_GRIDLINES)) return;
    // Saving and restoring keeps the grid pen from leaking into whatever is painted next.
    painter->save();
    painter->setPen(palette().color(QPalette::Mid));
    const QRect r = option.rect;
    painter->drawLine(r.left(), r.bottom(), r.right(), r.bottom());
    for (int c = 0; c < header()->count(); ++c) {
        // The last pixel column of the section: one starting at 0 and 100 wide gets its line at
        // 99. The viewport position accounts for scrolling and moved columns.
        const int x = header()->sectionViewportPosition(c) + header()->sectionSize(c) - 1;
        painter->drawLine(x, r.top(), x, r.bottom());
    }
    painter->restore();
}

void ListWidget::notify_header(int code, int column) {
    // Header notifications come from the header control, whose id is 0.
    if (control_.owner)
        control_.owner->SendMessage(
            Message{WM_NOTIFY, 0, code, 0, static_cast<std::intptr_t>(column)});
}

QWidget* create_list_view(ControlImpl& control, QWidget* parent) {
    return new ListWidget(control, parent);
}

}  // namespace detail

// ---- ListView ---------------------------------------------------------------------

namespace {

// Gives null when there is no control, no widget or a widget of another class, so callers need
// only one test.
detail::ListWidget* list_widget(detail::ControlImpl* impl) {
    return impl ? dynamic_cast<detail::ListWidget*>(impl->widget.data()) : nullptr;
}

// A row that is found proves that the list exists too, which is why callers that test the row go
// on to use the list unchecked.
QTreeWidgetItem* row_item(detail::ControlImpl* impl, int item) {
    detail::ListWidget* list = list_widget(impl);
    if (!list || item < 0 || item >= list->topLevelItemCount()) return nullptr;
    return list->topLevelItem(item);
}

QString from_utf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

int ListView::InsertColumn(int column, std::string_view heading, Align align, int width_px) {
    detail::ListWidget* list = list_widget(impl_);
    if (!list) return -1;
    const int index = list->insert_column(column, from_utf8(heading), align, width_px);
    // The control keeps its own column count, which is refreshed only when the insertion
    // succeeded.
    if (index >= 0) impl_->columns = list->column_count();
    return index;
}

int ListView::GetColumnCount() const {
    detail::ListWidget* list = list_widget(impl_);
    return list ? list->column_count() : 0;
}

std::string ListView::GetColumnHeading(int column) const {
    detail::ListWidget* list = list_widget(impl_);
    return list ? list->heading(column).toStdString() : std::string();
}

int ListView::GetColumnWidth(int column) const {
    detail::ListWidget* list = list_widget(impl_);
    if (!list || column < 0 || column >= list->column_count()) return 0;
    return list->columnWidth(column);
}

int ListView::GetItemCount() const {
    detail::ListWidget* list = list_widget(impl_);
    return list ? list->topLevelItemCount() : 0;
}

// Returns the row's final index, or -1 without a list or for a negative index. An index past the
// end appends: with 3 rows, 99 gives 3.
int ListView::InsertItem(int index, std::string_view text) {
    detail::ListWidget* list = list_widget(impl_);
    if (!list || index < 0) return -1;
    index = std::min(index, list->topLevelItemCount());
    auto* item = new QTreeWidgetItem();
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    // At least one cell is set up even when the list has no columns, since the text goes into cell
    // 0 regardless.
    for (int c = 0; c < std::max(1, list->column_count()); ++c)
        item->setTextAlignment(c, list->alignment(c));
    item->setText(0, from_utf8(text));
    // A cell cut by its column (a long product name) reads whole on hover.
    item->setToolTip(0, item->text(0));
    // From here the tree owns the item.
    list->insertTopLevelItem(index, item);
    ++impl_->cell_writes;
    return index;
}

bool ListView::DeleteItem(int index) {
    QTreeWidgetItem* item = row_item(impl_, index);
    if (!item) return false;
    // Destroying the item also takes it out of the tree, and the rows below move up by one, so
    // indexes held by a caller shift.
    delete item;
    return true;
}

void ListView::DeleteAllItems() {
    if (detail::ListWidget* list = list_widget(impl_)) list->clear();
}

std::string ListView::GetItemText(int item, int sub_item) const {
    QTreeWidgetItem* row = row_item(impl_, item);
    detail::ListWidget* list = list_widget(impl_);
    if (!row || sub_item < 0 || sub_item >= std::max(1, list->column_count())) return {};
    return row->text(sub_item).toStdString();
}

bool ListView::SetItemText(int item, int sub_item, std::string_view text) {
    QTreeWidgetItem* row = row_item(impl_, item);
    detail::ListWidget* list = list_widget(impl_);
    // The row is tested first: without a list it is null, and the column count is never asked for.
    // Column 0 is accepted even when no columns exist.
    if (!row || sub_item < 0 || sub_item >= std::max(1, list->column_count())) return false;
    row->setText(sub_item, from_utf8(text));
    row->setToolTip(sub_item, row->text(sub_item));
    // Counts each successful call, also when the new text equals the old.
    ++impl_->cell_writes;
    return true;
}

// The value is held as a 64-bit integer on the row itself, so it moves with the row when others
// are inserted or deleted.
bool ListView::SetItemData(int item, std::intptr_t data) {
    QTreeWidgetItem* row = row_item(impl_, item);
    if (!row) return false;
    row->setData(0, detail::kDataRole, QVariant::fromValue(static_cast<qlonglong>(data)));
    return true;
}

// Returns 0 for a missing row and for a row without data alike, so a stored 0 cannot be told apart
// from either.
std::intptr_t ListView::GetItemData(int item) const {
    QTreeWidgetItem* row = row_item(impl_, item);
    if (!row) return 0;
    return static_cast<std::intptr_t>(row->data(0, detail::kDataRole).toLongLong());
}

bool ListView::SetItemMarked(int item, bool marked) {
    QTreeWidgetItem* row = row_item(impl_, item);
    detail::ListWidget* list = list_widget(impl_);
    if (!row) return false;
    // An unset mark reads as false, so unmarking a row that was never marked succeeds without
    // touching its fonts.
    if (row->data(0, detail::kMarkRole).toBool() == marked) return true;
    row->setData(0, detail::kMarkRole, marked);
    for (int column = 0; column < std::max(1, list->column_count()); ++column) {
        // Changes only the weight of the cell's present font and leaves its other properties
        // alone.
        QFont font = row->font(column);
        font.setBold(marked);
        row->setFont(column, font);
    }
    return true;
}

bool ListView::IsItemMarked(int item) const {
    QTreeWidgetItem* row = row_item(impl_, item);
    return row != nullptr && row->data(0, detail::kMarkRole).toBool();
}

// Scans from the top, so with several rows selected the lowest index is returned; -1 means none.
int ListView::GetFirstSelectedItem() const {
    detail::ListWidget* list = list_widget(impl_);
    if (!list) return -1;
    for (int row = 0; row < list->topLevelItemCount(); ++row)
        if (list->topLevelItem(row)->isSelected()) return row;
    return -1;
}

// An index outside the rows, such as -1, clears the selection. A valid one replaces the whole
// selection and is scrolled into view.
void ListView::SelectItem(int index) {
    detail::ListWidget* list = list_widget(impl_);
    if (!list) return;
    QTreeWidgetItem* item = row_item(impl_, index);
    if (!item) {
        list->clearSelection();
        return;
    }
    list->setCurrentItem(item, 0, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    list->scrollToItem(item);
}

std::uint32_t ListView::GetExtendedStyle() const {
    return impl_ ? impl_->ex_style : 0;
}

// Without a list widget the bits are still stored on the control, so GetExtendedStyle() returns
// them either way.
void ListView::SetExtendedStyle(std::uint32_t ex_style) {
    if (detail::ListWidget* list = list_widget(impl_))
        list->apply_ex_style(ex_style);
    else if (impl_)
        impl_->ex_style = ex_style;
}

// A running count of successful InsertItem() and SetItemText() calls; deleting rows does not lower
// it.
long ListView::cell_writes() const {
    return impl_ ? impl_->cell_writes : 0;
}

}  // namespace platform::ui
