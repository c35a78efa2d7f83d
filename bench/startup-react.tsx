// The UI library's own share of start-up (bench/startup.sh): React DOM puts a first screen of
// one text field in the page, then the page asks the bare window's scheme, as the bare page's
// first script does.
import { useEffect } from "react";
import { createRoot } from "react-dom/client";

function FirstScreen() {
  useEffect(() => {
    void fetch("bench://app/first", { method: "POST", body: "{}" });
  }, []);
  return (
    <main>
      <textarea placeholder="Scrivi un messaggio" />
    </main>
  );
}

createRoot(document.getElementById("root")!).render(<FirstScreen />);
