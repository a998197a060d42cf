#include "toolkit/rest_client.h"

#include <gtest/gtest.h>
