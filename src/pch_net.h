// The precompiled header of src/net and its tests: the shared one plus Beast, which no other
// layer uses.
#pragma once

#include "pch.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
