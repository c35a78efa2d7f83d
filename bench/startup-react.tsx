// The UI library's own share of start-up (bench/startup.sh): React DOM puts a first screen of
// one text field in the page and, once it is drawn, the page asks the bare window's scheme, as
// the bare page's first script does.
import { useEffect } from "react";
import { createRoot } from "react-dom/client";

function FirstScreen() {
  useEffect(() => {
    // Once the frame that shows the field has been drawn, as the program's start-up bench waits.
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => void fetch("bench://app/first", { method: "POST", body: "{}" });
      channel.port2.postMessage(0);
    });
  }, []);
  return (
    <main>
      <textarea placeholder="Scrivi un messaggio" />
    </main>
  );
}

createRoot(document.getElementById("root")!).render(<FirstScreen />);
