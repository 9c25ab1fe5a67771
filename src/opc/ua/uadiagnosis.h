#pragma once

#include <QString>

// One sentence for a Bad status a connect can meet: what it means and what to do, with the status
// name kept in the text.
QString uaDiagnosis(quint32 status);
