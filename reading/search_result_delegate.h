#pragma once
// SearchResultDelegate: draws one search result: the sender and conversation
// with the date at the end of the line, the message text in at most three
// lines, then "You" and the corroboration label, and a divider under every
// row but the last.
//
// A row is laid out by rowGeometry, which painting, sizing and tooltips share.
// Laying a text out costs its glyphs (a colour emoji is decoded again each
// time), so a row's text is laid out only when the row comes on the screen
// (refresh), and kept with its height until the results or the width
// change; until then the list gets an estimate from the text's length. A
// search lays out the rows of one screen, and scrolling or repainting
// lays out none it laid out before.
//
// The text of the row under the mouse is shown in a selectable label laid
// over the drawn one (the row's editor), so it can be selected and copied as
// it reads; the row draws no text of its own meanwhile.
#include <QStyledItemDelegate>

#include <QTextLayout>
#include <memory>
#include <vector>

class SearchResultDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kMaxLines = 3;
    static constexpr int kMaxLaidOutCharacters = 4000;

    struct Geometry {
        QRect title;        // the sender and conversation
        QString shownTitle; // as drawn: cut short with "…" when it does not fit
        QRect date;         // empty without a date
        QRect text;
        QRect you;       // "You", empty unless the owner sent it
        QRect corrob;    // the corroboration label, empty below two sources
        QRect separator; // empty on the last row
        int height = 0;
    };

    explicit SearchResultDelegate(QObject* parent = nullptr);

    Geometry rowGeometry(const QModelIndex& index, const QRect& rowRect) const;
    // The text as drawn at `width`: what fits in three lines, the last one
    // cut short with "…" when there is more.
    QString shownText(const QModelIndex& index, int width) const;
    // The hover help at a point of a row: the whole title, or the sources a
    // message was found in.
    QString toolTipAt(const QModelIndex& index, const QRect& rowRect, const QPoint& pos) const;
    static QString corroborationText(int sources);

    // Forgets every kept layout and height (new results).
    void forget();
    // Measures a row for a row width unless its kept height already is;
    // returns whether the height the list has for it changes.
    bool refresh(const QModelIndex& index, int rowWidth) const;
    // The height the list lays a row out with: measured, or an estimate.
    int keptHeight(const QModelIndex& index, int rowWidth) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const override {}
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

private:
    // A row's text laid out for one width.
    struct Block {
        int width = -1;
        QString shown;
        std::unique_ptr<QTextLayout> layout;
        int lines = 1;
    };
    const Block& block(const QModelIndex& index, int width) const;
    // draw: everything; measure: the height, the text laid out (title and
    // date left empty); estimate: the height, the text's lines guessed from
    // its length without laying it out.
    enum class Pass { draw, measure, estimate };
    Geometry layOutRow(const QModelIndex& index, const QRect& rowRect, Pass pass) const;
    int estimatedLines(const QModelIndex& index, int width) const;
    int textWidth(int rowWidth) const;

    QFont titleFont_, bodyFont_, captionFont_;
    int symbolSize_;
    mutable std::vector<Block> blocks_; // one per row, grown on demand
    struct Kept {
        int width = -1; // the row width measured for; -1: never
        int height = 0;
    };
    mutable std::vector<Kept> kept_;
};
