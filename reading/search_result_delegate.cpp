#include "reading/search_result_delegate.h"

#include "app/ui/style.h"
#include "app/ui/symbols.h"
#include "app/ui/widgets.h"
#include "reading/model/search_results_model.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QToolTip>
#include <algorithm>

namespace {

constexpr int kSideMargin = 16;
constexpr int kEndMargin = 3 + 4;
constexpr int kLineGap = 3;
constexpr int kDateGap = 8;
constexpr int kLabelGap = 8;
constexpr int kSymbolGap = 5;

int rowWidthOf(const QStyleOptionViewItem& option) {
    if (const auto* view = qobject_cast<const QAbstractItemView*>(option.widget)) return view->viewport()->width();
    return option.rect.width();
}

bool editorOpen(const QStyleOptionViewItem& option, const QModelIndex& index) {
    const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
    return view && view->isPersistentEditorOpen(index);
}

} // namespace

SearchResultDelegate::SearchResultDelegate(QObject* parent)
    : QStyledItemDelegate(parent), titleFont_(textFont(TextStyle::headline)), bodyFont_(textFont(TextStyle::body)),
      captionFont_(textFont(TextStyle::caption)), symbolSize_(std::max(12, QFontMetrics(captionFont_).height() - 2)) {}

QString SearchResultDelegate::corroborationText(int sources) {
    return QStringLiteral("corroborated in ") + QString::number(sources) + QStringLiteral(" sources");
}

void SearchResultDelegate::forget() {
    blocks_.clear();
    kept_.clear();
}

int SearchResultDelegate::textWidth(int rowWidth) const { return std::max(40, rowWidth - 2 * kSideMargin); }

const SearchResultDelegate::Block& SearchResultDelegate::block(const QModelIndex& index, int width) const {
    const auto row = static_cast<size_t>(index.row());
    if (blocks_.size() <= row) blocks_.resize(row + 1);
    Block& b = blocks_[row];
    if (b.width == width && b.layout) return b;
    b.width = width;
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    const QFontMetrics metrics(bodyFont_);
    auto layOut = [&](const QString& text, int maxLines, int* lastStart, bool* more) {
        auto layout = std::make_unique<QTextLayout>(text, bodyFont_);
        layout->setTextOption(option);
        layout->setCacheEnabled(true);
        layout->beginLayout();
        int n = 0;
        while (true) {
            QTextLine line = layout->createLine();
            if (!line.isValid()) break;
            line.setLineWidth(width);
            if (n == maxLines) {
                *more = true;
                break;
            }
            line.setPosition(QPointF(0, n * metrics.lineSpacing()));
            *lastStart = line.textStart();
            ++n;
        }
        layout->endLayout();
        b.lines = std::max(n, 1);
        return layout;
    };
    // Line breaks are kept as breaks; the last line shown takes the rest, cut
    // short. Three lines never hold more than the first few thousand
    // characters, so a long text costs no more than a short one.
    QString text = index.data(SearchResultsModel::TextRole).toString();
    if (text.size() > kMaxLaidOutCharacters) {
        qsizetype cut = kMaxLaidOutCharacters;
        if (text.at(cut - 1).isHighSurrogate()) --cut;
        text.truncate(cut);
    }
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    int lastStart = 0;
    bool more = false;
    b.layout = layOut(text, kMaxLines, &lastStart, &more);
    b.shown = text;
    if (more) {
        QString rest = text.mid(lastStart);
        rest.replace(QChar::LineSeparator, QLatin1Char(' '));
        b.shown = text.left(lastStart) + metrics.elidedText(rest, Qt::ElideRight, width);
        bool ignored = false;
        b.layout = layOut(b.shown, kMaxLines, &lastStart, &ignored);
    }
    return b;
}

QString SearchResultDelegate::shownText(const QModelIndex& index, int width) const {
    QString shown = block(index, width).shown;
    shown.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return shown;
}

SearchResultDelegate::Geometry SearchResultDelegate::rowGeometry(const QModelIndex& index, const QRect& rowRect) const {
    return layOutRow(index, rowRect, Pass::draw);
}

int SearchResultDelegate::estimatedLines(const QModelIndex& index, int width) const {
    const QString text = index.data(SearchResultsModel::TextRole).toString();
    const qsizetype breaks = text.count(QLatin1Char('\n'));
    const qsizetype wrapped = (text.size() * QFontMetrics(bodyFont_).averageCharWidth() + width - 1) / width;
    return static_cast<int>(std::clamp<qsizetype>(std::max(breaks + 1, wrapped), 1, kMaxLines));
}

SearchResultDelegate::Geometry SearchResultDelegate::layOutRow(const QModelIndex& index, const QRect& rowRect,
                                                               Pass pass) const {
    Geometry g;
    const QFontMetrics title(titleFont_), caption(captionFont_), body(bodyFont_);
    const int width = textWidth(rowRect.width());
    const int left = rowRect.left() + kSideMargin;
    int y = rowRect.top() + kEndMargin;

    const QString date = index.data(SearchResultsModel::DateRole).toString();
    const int firstLineHeight = std::max(title.height(), date.isEmpty() ? 0 : caption.height());
    if (pass == Pass::draw) {
        int titleRight = left + width;
        if (!date.isEmpty()) {
            const int dateWidth = caption.horizontalAdvance(date);
            g.date = QRect(left + width - dateWidth, y, dateWidth, firstLineHeight);
            titleRight = g.date.left() - kDateGap;
        }
        // A long conversation name is cut short before the date, never past it.
        g.title = QRect(left, y, std::max(0, titleRight - left), firstLineHeight);
        g.shownTitle = title.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, g.title.width());
    }
    y += firstLineHeight + kLineGap;

    const int lines = pass == Pass::estimate ? estimatedLines(index, width) : block(index, width).lines;
    g.text = QRect(left, y, width, lines * body.lineSpacing() + 2);
    y += g.text.height();

    const bool fromMe = index.data(SearchResultsModel::FromMeRole).toBool();
    const auto sources = index.data(SearchResultsModel::SourcesRole).toStringList().size();
    if (fromMe || sources >= 2) {
        y += kLineGap;
        const int lineHeight = std::max(symbolSize_, caption.height());
        int x = left;
        if (fromMe) {
            g.you = QRect(x, y, symbolSize_ + kSymbolGap + caption.horizontalAdvance(QStringLiteral("You")),
                          lineHeight);
            x = g.you.right() + 1 + kLabelGap;
        }
        if (sources >= 2)
            g.corrob = QRect(x, y,
                             symbolSize_ + kSymbolGap + caption.horizontalAdvance(corroborationText(int(sources))),
                             lineHeight);
        y += lineHeight;
    }
    y += kEndMargin;
    if (index.row() + 1 < index.model()->rowCount()) {
        g.separator = QRect(rowRect.left(), y, rowRect.width(), 1);
        y += 1;
    }
    g.height = y - rowRect.top();
    return g;
}

int SearchResultDelegate::keptHeight(const QModelIndex& index, int rowWidth) const {
    const auto row = static_cast<size_t>(index.row());
    if (row < kept_.size() && kept_[row].width == rowWidth) return kept_[row].height;
    return layOutRow(index, QRect(0, 0, rowWidth, 0), Pass::estimate).height;
}

bool SearchResultDelegate::refresh(const QModelIndex& index, int rowWidth) const {
    const auto row = static_cast<size_t>(index.row());
    if (row < kept_.size() && kept_[row].width == rowWidth) return false;
    const int used = keptHeight(index, rowWidth);
    if (kept_.size() <= row) kept_.resize(row + 1);
    kept_[row] = {rowWidth, layOutRow(index, QRect(0, 0, rowWidth, 0), Pass::measure).height};
    return kept_[row].height != used;
}

QSize SearchResultDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const int width = rowWidthOf(option);
    return {width, keptHeight(index, width)};
}

void SearchResultDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    const Geometry g = rowGeometry(index, option.rect);
    painter->save();
    painter->setClipRect(option.rect);
    const QColor text = option.palette.color(QPalette::WindowText);
    painter->setFont(titleFont_);
    painter->setPen(text);
    painter->drawText(g.title, Qt::AlignLeading | Qt::AlignVCenter | Qt::TextSingleLine, g.shownTitle);
    painter->setFont(captionFont_);
    if (!g.date.isEmpty()) {
        painter->setPen(secondaryTextColor());
        painter->drawText(g.date, Qt::AlignTrailing | Qt::AlignVCenter | Qt::TextSingleLine,
                          index.data(SearchResultsModel::DateRole).toString());
    }
    if (!editorOpen(option, index)) {
        painter->setPen(text);
        const Block& b = block(index, g.text.width());
        for (int i = 0; i < b.lines && i < b.layout->lineCount(); ++i)
            b.layout->lineAt(i).draw(painter, g.text.topLeft());
    }
    auto label = [&](const QRect& r, const QString& symbol, const QString& words, const QColor& color) {
        if (r.isEmpty()) return;
        const QFontMetrics caption(captionFont_);
        painter->drawPixmap(r.left(), r.top(), symbolPixmap(symbol, symbolSize_, color));
        painter->setPen(color);
        painter->drawText(QRect(r.left() + symbolSize_ + kSymbolGap, r.top(), r.width(), caption.height()),
                          Qt::AlignLeading | Qt::AlignTop | Qt::TextSingleLine, words);
    };
    painter->setFont(captionFont_);
    label(g.you, QStringLiteral("person.fill"), QStringLiteral("You"), secondaryTextColor());
    const auto sources = index.data(SearchResultsModel::SourcesRole).toStringList().size();
    label(g.corrob, QStringLiteral("checkmark.seal.fill"), corroborationText(int(sources)), toneColor(Tone::green));
    if (!g.separator.isEmpty()) painter->fillRect(g.separator, dividerColor());
    painter->restore();
}

QString SearchResultDelegate::toolTipAt(const QModelIndex& index, const QRect& rowRect, const QPoint& pos) const {
    const Geometry g = rowGeometry(index, rowRect);
    if (g.title.contains(pos)) return index.data(Qt::ToolTipRole).toString();
    if (g.corrob.contains(pos)) return index.data(SearchResultsModel::SourcesRole).toStringList().join(", ");
    return {};
}

bool SearchResultDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) {
    if (event->type() != QEvent::ToolTip || !index.isValid()) return false;
    const QString tip = toolTipAt(index, option.rect, event->pos());
    if (tip.isEmpty()) QToolTip::hideText();
    else QToolTip::showText(event->globalPos(), tip, view);
    return true;
}

QWidget* SearchResultDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const {
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("selectableText"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    label->setFont(bodyFont_);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

void SearchResultDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    if (auto* label = qobject_cast<QLabel*>(editor))
        label->setText(shownText(index, textWidth(editor->parentWidget()->width())));
}

void SearchResultDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                                const QModelIndex& index) const {
    editor->setGeometry(rowGeometry(index, option.rect).text);
}
