import { describe, expect, it } from "vitest";
import { httpUrl } from "./httpUrl";

describe("httpUrl", () => {
  it.each([
    ["http://localhost:3000", "http://localhost:3000/"],
    ["  HTTP://LocalHost:80/mcp ", "http://localhost/mcp"],
    ["https://example.test:443/v1/chat/completions?x=1", "https://example.test/v1/chat/completions?x=1"],
    ["http://127.0.0.1:9/a b", "http://127.0.0.1:9/a%20b"],
    ["http://[::1]:8080", "http://[::1]:8080/"],
  ])("reads %j as a browser does", (text, url) => {
    expect(httpUrl(text)).toEqual({ ok: true, url });
  });

  it.each([
    ["localhost:3000", "«localhost:3000» non è un indirizzo http:// o https://."],
    ["ftp://example.test/", "«ftp://example.test/» non è un indirizzo http:// o https://."],
    ["http://", "«http://» non è un indirizzo valido."],
    ["", "«» non è un indirizzo valido."],
  ])("refuses %j with its reason", (text, reason) => {
    expect(httpUrl(text)).toEqual({ ok: false, reason });
  });
});
