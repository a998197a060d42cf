#pragma once

#include <memory>

#include "hdsdk/transactions_provider.h"

// Transactions over the gRPC transport: refused, with nothing to clean up.
namespace hdsdk {

// "transactions are not currently supported against the halden2 protocol:
// feature is not available"; matches ErrFeatureNotAvailable.
const base::Error& ErrTransactionsOverRpc();

// The one shared provider; never runs an attempt.
std::shared_ptr<TransactionsProvider> TransactionsProviderRpc();

}  // namespace hdsdk
