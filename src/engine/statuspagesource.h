#pragma once

#include "net/statuspage.h"

#include <QList>

class ChannelTable;
class ItemTable;

// The rows of the status page from the tables: every item (value and time) or every channel row
// (value, time, MIN, MAX, SMS template and GSM number).
QList<StatusRow> statusPageRows(const ItemTable& items, const ChannelTable& channels, bool allItems);
