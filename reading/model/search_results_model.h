#pragma once
// SearchResultsModel: the records of the last finished search as list rows, in
// the archive's order, for the search screen's list. Each row's texts (the
// sender and conversation, the date) are worked out once when a search
// finishes, so drawing and sizing a row never asks the resolver again.
#include <QAbstractListModel>
#include <QStringList>

#include <vector>

class AppModel;
class SearchModel;

class SearchResultsModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        IdRole = Qt::UserRole + 1, // the message's identifier
        DateRole,                  // year, abbreviated month and day; null without a date
        TextRole,                  // the message text as stored, empty when absent
        FromMeRole,                // bool: the owner sent it
        SourcesRole,               // QStringList: the sources it was found in
    };

    SearchResultsModel(AppModel& app, const SearchModel& search, QObject* parent = nullptr);

    // Takes the search's current records (their order kept).
    void reload();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    // Qt::DisplayRole: the sender and conversation; Qt::ToolTipRole: the same, whole.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    struct Row {
        QString id, title, date, text;
        bool fromMe = false;
        QStringList sources;
    };
    AppModel& app_;
    const SearchModel& search_;
    std::vector<Row> rows_;
};
