/*
 * Encodes a QImage to JPEG in memory with libjpeg and writes the bytes by atomic file replace. A
 * custom error manager turns fatal encoder errors into a longjmp back to encodeRgb, which returns
 * false with the library's message; EncodeJpeg turns that into the error text and frees the buffer
 * libjpeg allocated either way.
 */
#include "alarm/jpegwriter.h"

#include "common/atomicfile.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace {

struct ErrorManager
{
    // base must stay the first member: the library holds only a jpeg_error_mgr pointer, and
    // onJpegError casts it back to ErrorManager.
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

extern "C" void onJpegError(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    // The library's default error_exit ends the process; jumping back to the setjmp in encodeRgb
    // makes it return false instead.
    std::longjmp(err->jump, 1);
}

// Warnings and trace messages are dropped rather than printed.
extern "C" void onJpegMessage(j_common_ptr, int) {}

// Only plain C data lives in this frame, so leaving it by longjmp skips no destructor.
bool encodeRgb(const unsigned char* pixels, int width, int height, int stride, unsigned char** out,
               unsigned long* outSize, char* message)
{
    jpeg_compress_struct cinfo;
    ErrorManager err;
    cinfo.err = jpeg_std_error(&err.base);
    err.base.error_exit = onJpegError;
    err.base.emit_message = onJpegMessage;
    err.message[0] = '\0';
    if (setjmp(err.jump)) {
        std::snprintf(message, JMSG_LENGTH_MAX, "%s", err.message);
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    // jpeg_mem_dest allocates *out with malloc and sets outSize; EncodeJpeg frees it even after a
    // failure.
    jpeg_mem_dest(&cinfo, out, outSize);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo); // sequential Huffman coding: baseline
    // TRUE forces baseline quantization tables, their values kept within 8 bits.
    jpeg_set_quality(&cinfo, 100, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // Rows start at multiples of stride, not width * 3, since QImage may pad its lines; the
        // cast drops const only because JSAMPROW is not const.
        JSAMPROW row = const_cast<JSAMPROW>(pixels + static_cast<size_t>(cinfo.next_scanline) * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

} // namespace

bool EncodeJpeg(const QImage& image, QByteArray& jpeg, QString* error)
{
    if (image.isNull() || image.width() <= 0 || image.height() <= 0) {
        if (error) *error = QStringLiteral("no picture to encode");
        return false;
    }
    // RGB888 gives three bytes per pixel in R, G, B order, matching input_components 3 and
    // JCS_RGB; rgb lives past the encode since its bits are read in place.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    char message[JMSG_LENGTH_MAX] = {};
    const bool ok = encodeRgb(rgb.constBits(), rgb.width(), rgb.height(),
                              static_cast<int>(rgb.bytesPerLine()), &out, &outSize, message);
    if (ok)
        jpeg = QByteArray(reinterpret_cast<const char*>(out), static_cast<qsizetype>(outSize));
    else if (error)
        *error = QStringLiteral("JPEG encoding failed: %1").arg(QString::fromLocal8Bit(message));
    std::free(out);
    return ok;
}

AlarmResult WriteJpegData(const QByteArray& jpeg, const QString& path)
{
    QString reason;
    if (!writeFileAtomically(path, jpeg, &reason)) return AlarmResult::failure(reason);
    return {true, {}, path};
}

AlarmResult WriteJpeg(const QImage& image, const QString& path)
{
    QByteArray jpeg;
    QString why;
    if (!EncodeJpeg(image, jpeg, &why)) return AlarmResult::failure(why);
    return WriteJpegData(jpeg, path);
}
