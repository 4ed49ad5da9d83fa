#ifndef JSON_LISTS_H
#define JSON_LISTS_H

#include <QJsonArray>
#include <QList>
#include <QString>

// Lists of states and of texts as the web messages carry them.
inline QJsonArray json_array(const QList<int> &values)
{
    QJsonArray a;
    for (int v : values)
        a.append(v);
    return a;
}

inline QJsonArray json_array(const QList<QString> &values)
{
    QJsonArray a;
    for (const QString &v : values)
        a.append(v);
    return a;
}

#endif
