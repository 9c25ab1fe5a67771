#include "uadiagnosis.h"

#include "uastatus.h"

QString uaDiagnosis(quint32 status)
{
    return uaStatusText(status);
}
