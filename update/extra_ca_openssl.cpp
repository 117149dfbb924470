/*
 * Registers a callback that curl runs while setting up an SSL context; the callback parses the PEM
 * and adds its certificates to that context's store. Only the string's address is registered, so
 * the text is read when the callback runs.
 */
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "update/extra_ca.h"

namespace {

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct InfoStackDeleter {
    void operator()(STACK_OF(X509_INFO) * stack) const { sk_X509_INFO_pop_free(stack, X509_INFO_free); }
};

// Adds the authority to the store OpenSSL verifies against, beside the
// system's.
CURLcode addExtraCa(CURL*, void* sslContext, void* pem)
{
    const std::string& text = *static_cast<const std::string*>(pem);
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    std::unique_ptr<STACK_OF(X509_INFO), InfoStackDeleter> infos(
        bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // Without a parsed list the connection fails instead of going on without the authority.
    if (!infos)
        return CURLE_SSL_CACERT_BADFILE;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
        // Entries holding only a key or CRL have no certificate. The store takes its own
        // reference, so freeing infos is harmless.
        if (info->x509 != nullptr)
            X509_STORE_add_cert(store, info->x509);
    }
    return CURLE_OK;
}

} // namespace

bool trustExtraCa(CURL* handle, const std::string& pem)
{
    // Only OpenSSL-type back ends take the authority this way.
    return curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &addExtraCa) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &pem) == CURLE_OK;
}
