/*
 * Defines the destructor that lets a loader be deleted through this interface.
 */
#include "ViewLoader.h"

ViewLoader::~ViewLoader() = default;
