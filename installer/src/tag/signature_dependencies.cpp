// Which certificates a signature depends on. Authenticode leaves the certificate table out of the
// digest it signs, and the signature does not cover its own certificate list either, so a
// certificate that nothing verifies may change in place. A signer's certificate, and a
// certificate that issued another one of the set, are verified: changing them breaks the chain.

#include <algorithm>
#include <array>

#include "installer/tag.hpp"
#include "tag/image_bytes.hpp"
#include "tag/tag_search.hpp"

namespace installer {

namespace {

// 1.2.840.113549.1.9.6, counterSignature (RFC 2985 section 5.3.6): a SignerInfo among the unsigned
// attributes, whose certificate sits in the same certificate set.
constexpr std::array<std::uint8_t, 9> counter_signature_oid{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x06};
constexpr std::uint8_t unsigned_attributes_tag = 0xA1;  // SignerInfo [1] IMPLICIT
constexpr std::uint64_t signer_info_unsigned_from = 3;   // after version, sid, digestAlgorithm

const InstallerError invalid_signer_info = template_error("invalid PKCS#7 signer info");

// RFC 5280 section 4.1: TBSCertificate { [0] version OPTIONAL, serialNumber, signature, issuer,
// validity, subject, ... }.
struct CertificateIdentity {
    DerElement serial;
    DerElement issuer;
    DerElement subject;
};

// RFC 5652 section 5.3: SignerIdentifier as issuerAndSerialNumber.
struct SignerId {
    DerElement issuer;
    DerElement serial;
};

bool same_element(std::span<const std::uint8_t> image, const DerElement& a, const DerElement& b) {
    return a.tag == b.tag && a.end - a.start == b.end - b.start &&
           std::equal(image.begin() + static_cast<std::ptrdiff_t>(a.start),
                      image.begin() + static_cast<std::ptrdiff_t>(a.end),
                      image.begin() + static_cast<std::ptrdiff_t>(b.start));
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

// A signer named by a subject key identifier cannot be matched by name; Authenticode always
// names it by issuer and serial number, so anything else is refused rather than guessed.
std::expected<SignerId, InstallerError> signer_id(std::span<const std::uint8_t> image, const DerElement& signer_info) {
    if (signer_info.tag != der_tag::sequence) return std::unexpected(invalid_signer_info);
    auto fields = read_der_children(image, signer_info.content_start, signer_info.content_end);
    if (!fields) return std::unexpected(fields.error());
    if (fields->size() < 2 || (*fields)[0].tag != der_tag::integer) return std::unexpected(invalid_signer_info);
    const DerElement& sid = (*fields)[1];
    if (sid.tag != der_tag::sequence) {
        return std::unexpected(template_error("signer not identified by issuer and serial number"));
    }
    auto parts = read_der_children(image, sid.content_start, sid.content_end);
    if (!parts) return std::unexpected(parts.error());
    if (parts->size() != 2 || (*parts)[0].tag != der_tag::sequence || (*parts)[1].tag != der_tag::integer) {
        return std::unexpected(invalid_signer_info);
    }
    return SignerId{(*parts)[0], (*parts)[1]};
}

// The SignerInfos of counterSignature attributes (one level: a counter-signature's own
// attributes are not searched).
std::expected<std::vector<DerElement>, InstallerError> counter_signers(std::span<const std::uint8_t> image,
                                                                       const DerElement& signer_info) {
    std::vector<DerElement> signers;
    auto fields = read_der_children(image, signer_info.content_start, signer_info.content_end);
    if (!fields) return std::unexpected(fields.error());
    for (std::size_t i = signer_info_unsigned_from; i < fields->size(); ++i) {
        if ((*fields)[i].tag != unsigned_attributes_tag) continue;
        auto attributes = read_der_children(image, (*fields)[i].content_start, (*fields)[i].content_end);
        if (!attributes) return std::unexpected(attributes.error());
        for (const DerElement& attribute : *attributes) {
            if (attribute.tag != der_tag::sequence) return std::unexpected(invalid_signer_info);
            auto parts = read_der_children(image, attribute.content_start, attribute.content_end);
            if (!parts) return std::unexpected(parts.error());
            if (parts->size() != 2 ||
                (*parts)[0].tag != der_tag::object_identifier || (*parts)[1].tag != der_tag::set) {
                return std::unexpected(invalid_signer_info);
            }
            const DerElement& type = (*parts)[0];
            if (type.content_end - type.content_start != counter_signature_oid.size() ||
                !image_bytes::equals_at(image, type.content_start, counter_signature_oid)) {
                continue;
            }
            auto values = read_der_children(image, (*parts)[1].content_start, (*parts)[1].content_end);
            if (!values) return std::unexpected(values.error());
            signers.insert(signers.end(), values->begin(), values->end());
        }
    }
    return signers;
}

// Every signer of one SignedData: its SignerInfos and their counter-signers.
std::expected<std::vector<SignerId>, InstallerError> signers_of(std::span<const std::uint8_t> image,
                                                                const DerElement& signer_infos) {
    if (signer_infos.tag != der_tag::set) return std::unexpected(invalid_signer_info);
    auto infos = read_der_children(image, signer_infos.content_start, signer_infos.content_end);
    if (!infos) return std::unexpected(infos.error());
    std::vector<SignerId> signers;
    for (const DerElement& info : *infos) {
        auto countersigners = counter_signers(image, info);
        if (!countersigners) return std::unexpected(countersigners.error());
        countersigners->insert(countersigners->begin(), info);
        for (const DerElement& one : *countersigners) {
            auto id = signer_id(image, one);
            if (!id) return std::unexpected(id.error());
            signers.push_back(*id);
        }
    }
    return signers;
}

}  // namespace

std::expected<void, InstallerError> check_tag_certificate_is_free(std::span<const std::uint8_t> image,
                                                                  const DerElement& tag_certificate) {
    auto tag = certificate_identity(image, tag_certificate);
    if (!tag) return std::unexpected(tag.error());
    auto directory = read_certificate_directory(image);
    if (!directory) return std::unexpected(directory.error());
    auto blobs = list_signatures(image, directory->table.start, directory->table.end);
    if (!blobs) return std::unexpected(blobs.error());
    // Every signature of the table: a verifier may take a certificate from any of them.
    for (const ByteRange& blob : *blobs) {
        auto fields = read_signed_data_fields(image, blob);
        if (!fields) return std::unexpected(fields.error());
        auto signers = signers_of(image, fields->back());
        if (!signers) return std::unexpected(signers.error());
        for (const SignerId& signer : *signers) {
            if (same_element(image, signer.issuer, tag->issuer) && same_element(image, signer.serial, tag->serial)) {
                return std::unexpected(
                    template_error("the tag is in the signer's certificate; writing it would break the signature"));
            }
        }
        const DerElement& certificates_field = (*fields)[3];
        auto certificates = read_der_children(image, certificates_field.content_start, certificates_field.content_end);
        if (!certificates) return std::unexpected(certificates.error());
        for (const DerElement& certificate : *certificates) {
            if (certificate == tag_certificate) continue;  // a self-signed tag certificate issues only itself
            auto other = certificate_identity(image, certificate);
            if (!other) return std::unexpected(other.error());
            if (same_element(image, other->issuer, tag->subject)) {
                return std::unexpected(template_error(
                    "the tag is in a certificate that issued another one of the signature; writing it would break "
                    "the signature"));
            }
        }
    }
    return {};
}

}  // namespace installer
