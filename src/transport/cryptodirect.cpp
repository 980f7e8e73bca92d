// The OpenSSL module linked in, for the tests and fuzz targets.
#include "crypto.h"

const SendCrypto *crypto() { return send_crypto(); }
