// The two walker steps of name resolution, shared by its sources; not for
// use elsewhere. The walker's u.p is the current ResolveScope (for the
// select step: the scope enclosing the SELECT, or null).
#pragma once

namespace korvex {

struct ExprNode;
struct SelectTree;
struct TreeWalker;

int resolveExpressionStep(TreeWalker* w, ExprNode* e);
int resolveSelectStep(TreeWalker* w, SelectTree* p);

}  // namespace korvex
