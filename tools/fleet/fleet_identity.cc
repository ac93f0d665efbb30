/*
 * Gives the name a command writes under. When the options name a client certificate whose subject
 * yields text, that text is the name and it counts as authenticated. Otherwise the name is the
 * effective user's login name, or "uid N" when no passwd entry exists, joined by '@' to the host
 * name. The deleter structs let unique_ptr free each OpenSSL object on every early return.
 */
#include "fleet_identity.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <unistd.h>

#include <memory>

namespace morvix::fleet {
namespace {

struct BioCloser {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Freer {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct OpenSslFreer {
  void operator()(unsigned char* text) const { OPENSSL_free(text); }
};

// The certificate's common name; its whole subject when it has none; empty
// when the file holds no certificate.
std::string certificateName(const std::string& file) {
  const std::unique_ptr<BIO, BioCloser> in(BIO_new_file(file.c_str(), "r"));
  if (!in) return {};
  const std::unique_ptr<X509, X509Freer> certificate(
      PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!certificate) return {};
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at >= 0) {
    unsigned char* utf8 = nullptr;
    const int size =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    // Owns the buffer ASN1_STRING_to_UTF8 allocated, so it is freed whether or not a positive size
    // came back.
    const std::unique_ptr<unsigned char, OpenSslFreer> owned(utf8);
    if (size > 0) return std::string(reinterpret_cast<const char*>(utf8), size);
  }
  char line[512];
  return X509_NAME_oneline(subject, line, sizeof line) != nullptr ? line : "";
}

}  // namespace

Identity identityOf(const EtcdOptions& options) {
  if (!options.cert.empty()) {
    if (std::string name = certificateName(options.cert); !name.empty()) return {name, true};
  }
  std::string user = "uid " + std::to_string(geteuid());
  const passwd* entry = getpwuid(geteuid());
  if (entry != nullptr && entry->pw_name != nullptr) user = entry->pw_name;
  char host[256] = {};
  // The zeroed buffer and the byte held back keep the name terminated even when gethostname
  // truncates it.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return {user + "@" + (host[0] != '\0' ? host : "localhost"), false};
}

}  // namespace morvix::fleet
