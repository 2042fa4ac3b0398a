// Which certificates a signature depends on. Authenticode leaves the certificate table out of the
// digest it signs, and the signature does not cover its own certificate list either, so a
// certificate that nothing verifies may change in place. A signer's certificate, and a
// certificate that issued another one, are verified: changing them breaks the chain. Signers sit
// in the SignerInfos, in their counter-signatures, and in the SignedData of RFC 3161 timestamp
// tokens and nested signatures, which bring certificates of their own.

#include <algorithm>
#include <array>

#include "tag/image_bytes.hpp"
#include "tag/tag_internal.hpp"

namespace installer {

namespace {

// Unsigned attributes whose values are signers or whole signatures.
// 1.2.840.113549.1.9.6, counterSignature (RFC 2985 section 5.3.6): a SignerInfo.
constexpr std::array<std::uint8_t, 9> counter_signature_oid{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x06};
// 1.3.6.1.4.1.311.3.3.1, Authenticode's RFC 3161 timestamp token: a ContentInfo of SignedData.
constexpr std::array<std::uint8_t, 10> timestamp_token_oid{0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x03, 0x03, 0x01};
// 1.3.6.1.4.1.311.2.4.1, a nested Authenticode signature: a ContentInfo of SignedData.
constexpr std::array<std::uint8_t, 10> nested_signature_oid{0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x04, 0x01};

constexpr std::uint8_t unsigned_attributes_tag = 0xA1;  // SignerInfo [1] IMPLICIT
constexpr std::uint64_t signer_info_unsigned_from = 3;   // after version, sid, digestAlgorithm
// Signatures inside signatures inside signatures: more than real signers nest, and a bound on the
// recursion a hostile signature can ask for.
constexpr int max_nesting = 8;

const InstallerError invalid_signer_info = template_error("invalid PKCS#7 signer info");

// RFC 5280 section 4.1: TBSCertificate { [0] version OPTIONAL, serialNumber, signature, issuer,
// validity, subject, ... }.
struct CertificateIdentity {
    DerElement serial;
    DerElement issuer;
    DerElement subject;
};

// Every signer's serial number and every certificate of a table's signatures, at any depth.
struct Dependencies {
    std::vector<DerElement> signer_serials;
    std::vector<DerElement> certificates;
};

template <std::size_t N>
bool is_oid(std::span<const std::uint8_t> image, const DerElement& type, const std::array<std::uint8_t, N>& oid) {
    return type.content_end - type.content_start == N && image_bytes::equals_at(image, type.content_start, oid);
}

std::expected<CertificateIdentity, InstallerError> certificate_identity(std::span<const std::uint8_t> image,
                                                                        const DerElement& certificate) {
    const InstallerError invalid_body = template_error("invalid X.509 body");
    auto body = read_der_children(image, certificate.content_start, certificate.content_end);
    if (!body) return std::unexpected(body.error());
    if (body->empty() || (*body)[0].tag != der_tag::sequence) return std::unexpected(invalid_body);
    auto tbs = read_der_children(image, (*body)[0].content_start, (*body)[0].content_end);
    if (!tbs) return std::unexpected(tbs.error());
    const std::size_t first = !tbs->empty() && (*tbs)[0].tag == der_tag::context_0 ? 1 : 0;
    if (tbs->size() < first + 5) return std::unexpected(invalid_body);
    const DerElement* fields = tbs->data() + first;
    if (fields[0].tag != der_tag::integer ||
        std::any_of(fields + 1, fields + 5, [](const DerElement& e) { return e.tag != der_tag::sequence; })) {
        return std::unexpected(invalid_body);
    }
    return CertificateIdentity{fields[0], fields[2], fields[4]};
}

// RFC 5652 section 5.3: the serial number of a SignerIdentifier given as issuerAndSerialNumber. A
// signer named by a subject key identifier cannot be matched; Authenticode always names it by
// issuer and serial number, so anything else is refused rather than guessed.
std::expected<DerElement, InstallerError> signer_serial(std::span<const std::uint8_t> image,
                                                        const std::vector<DerElement>& fields) {
    if (fields.size() < 2 || fields[0].tag != der_tag::integer) return std::unexpected(invalid_signer_info);
    const DerElement& sid = fields[1];
    if (sid.tag != der_tag::sequence) {
        return std::unexpected(template_error("signer not identified by issuer and serial number"));
    }
    auto parts = read_der_children(image, sid.content_start, sid.content_end);
    if (!parts) return std::unexpected(parts.error());
    if (parts->size() != 2 || (*parts)[0].tag != der_tag::sequence || (*parts)[1].tag != der_tag::integer) {
        return std::unexpected(invalid_signer_info);
    }
    return (*parts)[1];
}

std::expected<void, InstallerError> collect_signer(std::span<const std::uint8_t> image, const DerElement& signer_info,
                                                   int depth, Dependencies& found);

// RFC 5652 section 5.1, a SignedData inside an attribute: certificates optional, signerInfos last.
std::expected<void, InstallerError> collect_signed_data(std::span<const std::uint8_t> image,
                                                        const std::vector<DerElement>& fields, int depth,
                                                        Dependencies& found) {
    if (fields.size() < 4 || fields.back().tag != der_tag::set) return std::unexpected(invalid_signer_info);
    if (fields[3].tag == der_tag::context_0) {
        auto certificates = read_der_children(image, fields[3].content_start, fields[3].content_end);
        if (!certificates) return std::unexpected(certificates.error());
        // Other CertificateChoices (attribute certificates, [1] to [3]) issue nothing.
        for (const DerElement& certificate : *certificates) {
            if (certificate.tag == der_tag::sequence) found.certificates.push_back(certificate);
        }
    }
    auto infos = read_der_children(image, fields.back().content_start, fields.back().content_end);
    if (!infos) return std::unexpected(infos.error());
    for (const DerElement& info : *infos) {
        if (auto ok = collect_signer(image, info, depth, found); !ok) return ok;
    }
    return {};
}

// A ContentInfo of SignedData held as an attribute value.
std::expected<void, InstallerError> collect_content_info(std::span<const std::uint8_t> image, const DerElement& value,
                                                         int depth, Dependencies& found) {
    const InstallerError invalid = template_error("invalid nested signature");
    if (value.tag != der_tag::sequence) return std::unexpected(invalid);
    auto content_info = read_der_children(image, value.content_start, value.content_end);
    if (!content_info) return std::unexpected(content_info.error());
    if (content_info->size() != 2 || (*content_info)[1].tag != der_tag::context_0) return std::unexpected(invalid);
    auto content = read_der_children(image, (*content_info)[1].content_start, (*content_info)[1].content_end);
    if (!content) return std::unexpected(content.error());
    if (content->size() != 1 || (*content)[0].tag != der_tag::sequence) return std::unexpected(invalid);
    auto fields = read_der_children(image, (*content)[0].content_start, (*content)[0].content_end);
    if (!fields) return std::unexpected(fields.error());
    return collect_signed_data(image, *fields, depth, found);
}

// RFC 5652 section 5.3: a SignerInfo, then the signers and signatures among its unsigned attributes.
std::expected<void, InstallerError> collect_signer(std::span<const std::uint8_t> image, const DerElement& signer_info,
                                                   int depth, Dependencies& found) {
    if (depth > max_nesting) return std::unexpected(template_error("signature nested too deeply"));
    if (signer_info.tag != der_tag::sequence) return std::unexpected(invalid_signer_info);
    auto fields = read_der_children(image, signer_info.content_start, signer_info.content_end);
    if (!fields) return std::unexpected(fields.error());
    auto serial = signer_serial(image, *fields);
    if (!serial) return std::unexpected(serial.error());
    found.signer_serials.push_back(*serial);
    for (std::size_t i = signer_info_unsigned_from; i < fields->size(); ++i) {
        if ((*fields)[i].tag != unsigned_attributes_tag) continue;
        auto attributes = read_der_children(image, (*fields)[i].content_start, (*fields)[i].content_end);
        if (!attributes) return std::unexpected(attributes.error());
        for (const DerElement& attribute : *attributes) {
            if (attribute.tag != der_tag::sequence) return std::unexpected(invalid_signer_info);
            auto parts = read_der_children(image, attribute.content_start, attribute.content_end);
            if (!parts) return std::unexpected(parts.error());
            if (parts->size() != 2 || (*parts)[0].tag != der_tag::object_identifier ||
                (*parts)[1].tag != der_tag::set) {
                return std::unexpected(invalid_signer_info);
            }
            const DerElement& type = (*parts)[0];
            const bool counter_signature = is_oid(image, type, counter_signature_oid);
            if (!counter_signature && !is_oid(image, type, timestamp_token_oid) &&
                !is_oid(image, type, nested_signature_oid)) {
                continue;
            }
            auto values = read_der_children(image, (*parts)[1].content_start, (*parts)[1].content_end);
            if (!values) return std::unexpected(values.error());
            for (const DerElement& value : *values) {
                auto ok = counter_signature ? collect_signer(image, value, depth + 1, found)
                                            : collect_content_info(image, value, depth + 1, found);
                if (!ok) return ok;
            }
        }
    }
    return {};
}

}  // namespace

std::expected<void, InstallerError> check_tag_certificate_is_free(std::span<const std::uint8_t> image,
                                                                  ByteRange table, const DerElement& tag_certificate) {
    auto tag = certificate_identity(image, tag_certificate);
    if (!tag) return std::unexpected(tag.error());
    auto blobs = list_signatures(image, table.start, table.end);
    if (!blobs) return std::unexpected(blobs.error());
    // Every signature of the table: a verifier may take a certificate from any of them.
    Dependencies found;
    for (const ByteRange& blob : *blobs) {
        auto path = read_signed_data_path(image, blob);
        if (!path) return std::unexpected(path.error());
        if (auto ok = collect_signed_data(image, path->fields, 0, found); !ok) return ok;
    }
    // The serial number alone: a verifier matches the issuer's name after normalising its string
    // types, so comparing its bytes would miss a signer that spells it differently.
    for (const DerElement& serial : found.signer_serials) {
        if (image_bytes::same_bytes(image, serial, tag->serial)) {
            return std::unexpected(
                template_error("the tag is in the signer's certificate; writing it would break the signature"));
        }
    }
    for (const DerElement& certificate : found.certificates) {
        if (certificate == tag_certificate) continue;  // a self-signed tag certificate issues only itself
        auto other = certificate_identity(image, certificate);
        if (!other) return std::unexpected(other.error());
        if (image_bytes::same_bytes(image, other->issuer, tag->subject)) {
            return std::unexpected(template_error(
                "the tag is in a certificate that issued another one of the signature; writing it would break "
                "the signature"));
        }
    }
    return {};
}

}  // namespace installer
