// The largest files the shell reads back whole, as the bridge's declaration gives them: as bytes
// (every record of the data folder read whole) and as text.
import surface from "./bridgeSurface.json";

export const BYTE_READ_BOUND: number = surface.readBounds.bytes;
export const TEXT_READ_BOUND: number = surface.readBounds.text;
