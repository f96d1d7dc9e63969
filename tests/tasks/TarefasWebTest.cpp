#include "PassoFixture.h"
