// The scan front end: recognition, canonical order, the mapping and DICOM.
#include <gtest/gtest.h>

#include "scan_front_end.h"
