#include "toolkit/rest_cluster_config.h"

#include <gtest/gtest.h>
