/*
 * Hands curl the PEM as a CA blob, which curl copies.
 */
#include "update/extra_ca.h"

bool trustExtraCa(CURL* handle, const std::string& pem)
{
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    return curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
}
