#include "CalcFuncs.h"
