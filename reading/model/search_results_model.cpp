#include "reading/model/search_results_model.h"

#include "app/model/app_model.h"
#include "app/model/contacts_model.h"
#include "core/contacts/layered_contact_resolver.h"
#include "reading/model/reading_text.h"
#include "reading/model/search_model.h"

SearchResultsModel::SearchResultsModel(AppModel& app, const SearchModel& search, QObject* parent)
    : QAbstractListModel(parent), app_(app), search_(search) {}

void SearchResultsModel::reload() {
    beginResetModel();
    rows_.clear();
    const auto names = app_.contacts().resolver();
    rows_.reserve(search_.results().size());
    for (const auto& hit : search_.results()) {
        Row row;
        row.id = QString::fromStdString(hit.id);
        row.title = reading::searchResultTitle(*names, hit);
        if (hit.date) row.date = reading::mediumDate(reading::toDateTime(*hit.date).date());
        row.text = QString::fromStdString(hit.text.value_or(std::string()));
        row.fromMe = hit.isFromMe;
        for (const auto& id : hit.sourceIds) row.sources << QString::fromStdString(id);
        rows_.push_back(std::move(row));
    }
    endResetModel();
}

int SearchResultsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant SearchResultsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const Row& row = rows_[static_cast<size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole: return row.title;
    case IdRole: return row.id;
    case DateRole: return row.date;
    case TextRole: return row.text;
    case FromMeRole: return row.fromMe;
    case SourcesRole: return row.sources;
    default: return {};
    }
}
