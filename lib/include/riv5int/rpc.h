/*
 * riv5int/rpc.h: RPC library routines for the project's own libraries and tests. The XDR
 * library's internal routines (riv5int/xdr.h) come with it.
 */
#ifndef RIV5INT_RPC_H
#define RIV5INT_RPC_H

#include <stddef.h>

#include "riv5/rpc.h"
#include "riv5int/xdr.h"

#endif /* RIV5INT_RPC_H */
