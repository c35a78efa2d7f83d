// Addresses of HTTP peers (providers, MCP servers, the update site) read the way a browser
// reads them, before any request is made: "http://localhost:3000" is "http://localhost:3000/",
// the host is lower case, a default port is left out. Only http and https are reached.

export type HttpUrl = { ok: true; url: string } | { ok: false; reason: string };

export function httpUrl(text: string): HttpUrl {
  let parsed: URL;
  try {
    parsed = new URL(text.trim());
  } catch {
    return { ok: false, reason: `«${text}» non è un indirizzo valido.` };
  }
  if (parsed.protocol !== "http:" && parsed.protocol !== "https:") {
    return { ok: false, reason: `«${text}» non è un indirizzo http:// o https://.` };
  }
  return { ok: true, url: parsed.href };
}
