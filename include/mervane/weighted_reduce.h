// TreeReducer lives in tree_reducer.h; this name stays for the code that includes it.
#pragma once

#include "mervane/tree_reducer.h"
