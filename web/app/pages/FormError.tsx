// The error of a management page's form or list, announced to screen readers; nothing when empty.
export function FormError({ error }: { error: string | null | undefined }) {
  if (!error) return null;
  return (
    <p className="error" role="alert">
      {error}
    </p>
  );
}
