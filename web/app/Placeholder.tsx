// Shown until the application's screens are in place.
export function Placeholder() {
  return (
    <main style={{ fontFamily: "sans-serif", display: "grid", placeItems: "center", height: "100vh", margin: 0 }}>
      <div style={{ textAlign: "center" }}>
        <h1 style={{ fontWeight: 600 }}>Pelmora</h1>
        <p>chat, assistenti AI, knowledge, skill e server MCP</p>
      </div>
    </main>
  );
}
