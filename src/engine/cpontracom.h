/*
 * A concrete engine type that adds nothing to its base class.
 */
#pragma once

#include "engine/cpontrafortcpcom.h"

class CPontraCom : public CPontraForTcpCom {};
