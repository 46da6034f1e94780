#include "reading/search_view.h"

#include "app/model/alerts_model.h"
#include "app/model/app_model.h"
#include "app/model/owners_model.h"
#include "app/ui/counts.h"
#include "app/ui/screen_widgets.h"
#include "app/ui/style.h"
#include "app/ui/text_widgets.h"
#include "app/ui/widgets.h"
#include "reading/model/search_model.h"
#include "reading/model/search_results_model.h"
#include "reading/search_result_delegate.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

SearchView::SearchView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("searchView"));
    search_ = new SearchModel(model, this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // ---- Search bar ----
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(12, 12, 12, 12);
    bar->setSpacing(8);
    query_ = new QLineEdit(this);
    query_->setObjectName(QStringLiteral("query"));
    query_->setPlaceholderText(QStringLiteral("Search all messages…"));
    query_->setClearButtonEnabled(true);
    bar->addWidget(query_, 1);
    ownerPicker_ = new QComboBox(this);
    ownerPicker_->setObjectName(QStringLiteral("ownerPicker"));
    ownerPicker_->setAccessibleName(QStringLiteral("Owner"));
    ownerPicker_->setFixedWidth(130);
    bar->addWidget(ownerPicker_);
    searchButton_ = new QPushButton(QStringLiteral("Search"), this);
    searchButton_->setObjectName(QStringLiteral("searchButton"));
    searchButton_->setDefault(true);
    bar->addWidget(searchButton_);
    column->addLayout(bar);

    // ---- Content ----
    content_ = new QStackedWidget(this);
    searching_ = new QWidget(content_);
    searching_->setObjectName(QStringLiteral("searching"));
    {
        auto* l = new QVBoxLayout(searching_);
        auto* busy = new QProgressBar(searching_);
        busy->setRange(0, 0);
        busy->setTextVisible(false);
        busy->setFixedSize(90, 6);
        l->addWidget(busy, 0, Qt::AlignCenter);
    }
    content_->addWidget(searching_);

    failed_ = new QWidget(content_);
    failed_->setObjectName(QStringLiteral("failed"));
    {
        auto* l = new QVBoxLayout(failed_);
        l->setContentsMargins(16, 8, 16, 16);
        failure_ = new SymbolTextLabel(QString(), QStringLiteral("exclamationmark.triangle.fill"), TextStyle::body,
                                       toneColor(Tone::red), failed_);
        failure_->setObjectName(QStringLiteral("failure"));
        l->addWidget(failure_);
        l->addStretch(1);
    }
    content_->addWidget(failed_);

    noSources_ = new ContentUnavailableWidget(QStringLiteral("Nothing to search yet"),
                                              QStringLiteral("magnifyingglass"),
                                              QStringLiteral("Connect a source and run a scan first."), content_);
    noSources_->setObjectName(QStringLiteral("noSources"));
    connect(noSources_->setAction(QStringLiteral("Go to Sources")), &QPushButton::clicked, this,
            [this] { model_.setRoute(Route::sources); });
    content_->addWidget(noSources_);

    // The owner's archive ran and is gone: nothing was searched, so there are no "No Results" either.
    archiveNotFound_ = new ContentUnavailableWidget(QString(), QStringLiteral("externaldrive.badge.questionmark"),
                                                    QString(), content_);
    archiveNotFound_->setObjectName(QStringLiteral("archiveNotFound"));
    content_->addWidget(archiveNotFound_);

    prompt_ = new ContentUnavailableWidget(QStringLiteral("Search your whole history"),
                                           QStringLiteral("magnifyingglass"),
                                           QStringLiteral("Every source, every year, at once."), content_);
    prompt_->setObjectName(QStringLiteral("prompt"));
    content_->addWidget(prompt_);

    results_ = new QWidget(content_);
    results_->setObjectName(QStringLiteral("results"));
    {
        auto* l = new QVBoxLayout(results_);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(0);
        auto* header = new QHBoxLayout;
        header->setContentsMargins(16, 0, 16, 6);
        header->setSpacing(6);
        count_ = new QLabel(results_);
        count_->setObjectName(QStringLiteral("count"));
        QFont medium = textFont(TextStyle::caption);
        medium.setWeight(QFont::Medium);
        count_->setFont(medium);
        showingFirst_ = new QLabel(results_);
        showingFirst_->setObjectName(QStringLiteral("showingFirst"));
        styleLabel(showingFirst_, TextStyle::caption, secondaryTextColor());
        elapsed_ = new QLabel(results_);
        elapsed_->setObjectName(QStringLiteral("elapsed"));
        styleLabel(elapsed_, TextStyle::caption, tertiaryTextColor());
        header->addWidget(count_);
        header->addWidget(showingFirst_);
        header->addWidget(elapsed_);
        header->addStretch(1);
        l->addLayout(header);
        l->addWidget(makeDivider(results_));
        rows_ = new SearchResultsModel(model_, *search_, this);
        delegate_ = new SearchResultDelegate(this);
        list_ = new QListView(results_);
        list_->setObjectName(QStringLiteral("resultList"));
        list_->setModel(rows_);
        list_->setItemDelegate(delegate_);
        list_->setFrameShape(QFrame::NoFrame);
        list_->setSelectionMode(QAbstractItemView::NoSelection);
        list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
        list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        list_->setMouseTracking(true);
        list_->viewport()->installEventFilter(this);
        // Rows stand on the window's colour, as the rest of the screen does.
        list_->viewport()->setBackgroundRole(QPalette::Window);
        connect(rows_, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
            selectable_ = QPersistentModelIndex();
            delegate_->forget();
        });
        l->addWidget(list_, 1);
    }
    content_->addWidget(results_);
    column->addWidget(content_, 1);

    connect(query_, &QLineEdit::returnPressed, this, &SearchView::runSearch);
    connect(query_, &QLineEdit::textChanged, this, &SearchView::updateButton);
    connect(searchButton_, &QPushButton::clicked, this, &SearchView::runSearch);
    connect(ownerPicker_, &QComboBox::currentIndexChanged, this, [this](int i) {
        if (i >= 0) owner_ = ownerPicker_->itemData(i).toString();
        updateButton();
        updateContent();
    });
    connect(search_, &SearchModel::isSearchingChanged, this, [this] {
        updateButton();
        updateContent();
    });
    connect(search_, &SearchModel::finished, this, &SearchView::fillResults);
    connect(&model_, &AppModel::registryChanged, this, [this] {
        refreshOwners();
        updateContent();
    });
    connect(&model_.alerts(), &AlertsModel::activeAlertsChanged, this, &SearchView::updateContent);
    refreshOwners();
    updateButton();
    updateContent();
}

void SearchView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (appeared_) return;
    appeared_ = true;
    refreshOwners();
    query_->setFocus();
}

void SearchView::refreshOwners() {
    const QStringList owners = model_.owners().sourceOwners();
    // The owner chosen first is the first one; a chosen owner stays while it exists.
    if (owner_.isEmpty() || !owners.contains(owner_)) owner_ = owners.value(0);
    const QSignalBlocker quiet(ownerPicker_);
    ownerPicker_->clear();
    for (const QString& o : owners) ownerPicker_->addItem(o, o);
    ownerPicker_->setCurrentIndex(static_cast<int>(owners.indexOf(owner_)));
    ownerPicker_->setVisible(owners.size() > 1);
    updateButton();
}

void SearchView::updateButton() { searchButton_->setEnabled(search_->canSearch(query_->text(), owner_)); }

QString SearchView::contentState() const { return content_->currentWidget()->objectName(); }

void SearchView::updateContent() {
    const auto notFound = owner_.isEmpty() ? std::nullopt : model_.alerts().archiveNotFound(owner_);
    if (notFound)
        archiveNotFound_->setTexts(QString::fromStdString(notFound->title), QString::fromStdString(notFound->body));
    QWidget* page = results_;
    if (search_->isSearching()) page = searching_;
    else if (!search_->problem().isNull()) page = failed_;
    else if (notFound && search_->results().empty()) page = archiveNotFound_;
    else if (search_->searched() && search_->results().empty()) page = noResults_;
    else if (model_.registry().sources().empty()) page = noSources_;
    else if (search_->results().empty()) page = prompt_;
    content_->setCurrentWidget(page);
}

void SearchView::runSearch() { search_->search(query_->text(), owner_); }

void SearchView::fillResults() {
    // The panel of a search that found nothing names the query it was for.
    if (noResults_) {
        content_->removeWidget(noResults_);
        noResults_->deleteLater();
    }
    noResults_ = new ContentUnavailableWidget(QStringLiteral("No Results for “") + query_->text() + QStringLiteral("”"),
                                              QStringLiteral("magnifyingglass"),
                                              QStringLiteral("Check the spelling or try a new search."), content_);
    noResults_->setObjectName(QStringLiteral("noResults"));
    content_->addWidget(noResults_);

    failure_->setText(search_->problem());

    const auto& hits = search_->results();
    const auto shown = static_cast<qint64>(hits.size());
    count_->setText(inflected(QStringLiteral("^[%lld result](inflect: true)"), search_->totalMatches()));
    if (!search_->countKnown()) showingFirst_->setText(QStringLiteral("· the total could not be counted"));
    else if (shown < search_->totalMatches())
        showingFirst_->setText(QStringLiteral("· showing first ") + QString::number(shown));
    showingFirst_->setVisible(!search_->countKnown() || shown < search_->totalMatches());
    if (auto ms = search_->elapsed())
        elapsed_->setText(QStringLiteral("· ") + QLocale().toString(static_cast<qlonglong>(std::llround(*ms))) +
                          QStringLiteral("ms"));
    elapsed_->setVisible(search_->elapsed().has_value());

    rows_->reload();
    list_->scrollToTop(); // a new search reads from its first result
    updateContent();
}

QLabel* SearchView::selectableTextAt(const QPoint& pos, bool pressed) {
    const QModelIndex index = list_->indexAt(pos);
    auto* shown = selectable_.isValid() ? qobject_cast<QLabel*>(list_->indexWidget(selectable_)) : nullptr;
    // A selection made in a row stays while the mouse passes over others, until another row is pressed.
    if (index != selectable_ && (pressed || !shown || !shown->hasSelectedText())) {
        if (selectable_.isValid()) list_->closePersistentEditor(selectable_);
        selectable_ = index;
        if (index.isValid()) list_->openPersistentEditor(index);
    }
    return index.isValid() && index == selectable_ ? qobject_cast<QLabel*>(list_->indexWidget(index)) : nullptr;
}

void SearchView::refreshShownRows() {
    if (refreshing_) return;
    const QScopedValueRollback<bool> guard(refreshing_, true);
    const int width = list_->viewport()->width(), height = list_->viewport()->height();
    // Only the rows on the screen: a row's text costs its glyphs to lay out.
    // Rows that come onto the screen because heights above them shrank are
    // measured in the next pass; a few passes settle it.
    for (int pass = 0; pass < 4; ++pass) {
        const int n = rows_->rowCount();
        if (n == 0) break;
        const QModelIndex top = list_->indexAt(QPoint(1, 0));
        const int topRow = top.isValid() ? top.row() : 0;
        const int topOffset = list_->visualRect(rows_->index(topRow)).top();
        bool changed = false;
        for (int r = topRow, y = topOffset; r < n && y < height; ++r) {
            changed = delegate_->refresh(rows_->index(r), width) || changed;
            y += delegate_->keptHeight(rows_->index(r), width);
        }
        if (!changed) break;
        // The row on top stays where it was on the screen.
        list_->doItemsLayout();
        auto* bar = list_->verticalScrollBar();
        bar->setValue(bar->value() + list_->visualRect(rows_->index(topRow)).top() - topOffset);
    }
}

bool SearchView::eventFilter(QObject* watched, QEvent* event) {
    if (watched != list_->viewport()) return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::Paint: refreshShownRows(); break;
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress:
        selectableTextAt(static_cast<QMouseEvent*>(event)->position().toPoint(),
                         event->type() == QEvent::MouseButtonPress);
        break;
    default: break;
    }
    return QWidget::eventFilter(watched, event);
}
