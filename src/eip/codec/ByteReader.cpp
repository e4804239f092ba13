// Placeholder translation unit; the codec arrives in the next commit.
namespace eipScanner::codec {
int placeholderCodec() { return 0; }
}  // namespace eipScanner::codec
