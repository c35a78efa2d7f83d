// The pairing link as a QR code: version chosen automatically, error correction M, the text as
// byte data; drawn as one path of 1 × 1 squares inside a quiet zone of 4 modules per side.
import qrcode from "qrcode-generator";

export const QUIET_ZONE = 4;

export interface QrDrawing {
  /** The side of the view box: the module count plus the quiet zone on both sides. */
  viewSize: number;
  /** One "M x y h1 v1 h-1 z" square per dark module. */
  path: string;
  /** Dark modules, for checks. */
  dark: number;
}

export function qrDrawing(text: string): QrDrawing {
  const code = qrcode(0, "M");
  code.addData(text, "Byte");
  code.make();
  const count = code.getModuleCount();
  const parts: string[] = [];
  for (let row = 0; row < count; row++) {
    for (let col = 0; col < count; col++) {
      if (code.isDark(row, col)) parts.push(`M${col + QUIET_ZONE} ${row + QUIET_ZONE}h1v1h-1z`);
    }
  }
  return { viewSize: count + 2 * QUIET_ZONE, path: parts.join(""), dark: parts.length };
}
