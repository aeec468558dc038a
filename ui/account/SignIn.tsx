// The sign-in screen shown without a session.
export function SignIn() {
  return (
    <main className="app-mesh flex h-full flex-col items-center justify-center gap-3" data-testid="sign-in">
      <h1 className="font-display text-4xl font-bold">Quenza</h1>
    </main>
  );
}
