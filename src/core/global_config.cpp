/*
 * Defines the one process-wide configuration object, starting from its struct's defaults.
 */
#include "core/global_config.h"

GlobalConfig global_config;
