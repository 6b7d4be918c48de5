// The columns a run compares as calendar dates, instants or numbers rather
// than as texts, chosen from both table descriptions once per run.
#pragma once

#include <string>
#include <vector>

#include "datasource/column_info.h"

namespace kelpotter::schema {

// Each returns left column names as the left description spells them, in
// ascending byte order. A column qualifies when its normal name is not
// excluded, the right side has a column of that normal name (the later one
// when the right side repeats a name) and the pair passes the family test.
// The three lists are disjoint and name each column at most once.
std::vector<std::string> AutoDateOnlyColumns(const std::vector<datasource::ColumnInfo>& left,
                                             const std::vector<datasource::ColumnInfo>& right,
                                             const std::vector<std::string>& excluded);
std::vector<std::string> AutoDateTimeColumns(const std::vector<datasource::ColumnInfo>& left,
                                             const std::vector<datasource::ColumnInfo>& right,
                                             const std::vector<std::string>& excluded);
std::vector<std::string> AutoNumericColumns(const std::vector<datasource::ColumnInfo>& left,
                                            const std::vector<datasource::ColumnInfo>& right,
                                            const std::vector<std::string>& excluded);

// The same for the columns whose values compare by what they mean rather
// than by their text: booleans (against flag integers), UUIDs, JSON
// documents and times of day. Disjoint from each other and from the three
// lists above.
std::vector<std::string> AutoBooleanColumns(const std::vector<datasource::ColumnInfo>& left,
                                            const std::vector<datasource::ColumnInfo>& right,
                                            const std::vector<std::string>& excluded);
std::vector<std::string> AutoUuidColumns(const std::vector<datasource::ColumnInfo>& left,
                                         const std::vector<datasource::ColumnInfo>& right,
                                         const std::vector<std::string>& excluded);
std::vector<std::string> AutoJsonColumns(const std::vector<datasource::ColumnInfo>& left,
                                         const std::vector<datasource::ColumnInfo>& right,
                                         const std::vector<std::string>& excluded);
std::vector<std::string> AutoTimeColumns(const std::vector<datasource::ColumnInfo>& left,
                                         const std::vector<datasource::ColumnInfo>& right,
                                         const std::vector<std::string>& excluded);

}  // namespace kelpotter::schema
